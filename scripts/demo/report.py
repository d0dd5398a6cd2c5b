#!/usr/bin/python3
"""Reads what one demonstration run recorded and prints what a user wants to
see: per program its rule, where its traffic went and how many bytes moved,
with the helper's diagnostics entries; then the pause and stop and what was
left behind. Exits 1 when anything is not what the rules say.

Usage: report.py RUN_DIR
"""
import json
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import plan as demo_plan  # noqa: E402

run = sys.argv[1]
failures = []


def read(name, default=""):
    try:
        with open(os.path.join(run, name)) as f:
            return f.read()
    except OSError:
        return default


def answer(name):
    text = read(name + ".json")
    try:
        return json.loads(text)
    except ValueError:
        return {"error": {"message": "no answer recorded"}}


def lines(name):
    return [json.loads(line) for line in read(name).splitlines() if line.strip()]


def check(ok, what):
    if not ok:
        failures.append(what)
    return ok


# What the core relayed: "... accepted tcp:192.0.2.10:8081 [node-rule]".
core = {}
for m in re.finditer(r"accepted (tcp|udp):([^\s]+):(\d+) \[([^\]]*)\]", read("core-access.log")):
    tag = m.group(4).split("->")[-1].strip()
    core.setdefault((m.group(1), m.group(2), int(m.group(3))), []).append(tag)
far = {}
for record in lines("far.jsonl"):
    far.setdefault((record["proto"], record["port"]), []).append(record)
ran = {record["program"]: record for record in lines("programs.jsonl")}
routed = answer("routed").get("result") or {}
diagnostics = routed.get("diagnostics") or []

rows = []
for program, _, proto, port, rule, route in demo_plan.PROGRAMS:
    destination = "%s:%d" % (demo_plan.SERVER, port)
    entries = [e for e in diagnostics if e.get("destination") == destination]
    seen_rules = sorted({e.get("rule_id", "") for e in entries})
    tags = core.get((proto, demo_plan.SERVER, port), [])
    arrived = far.get((proto, port), [])
    outcome = ran.get(program, {"rc": -1, "bytes": 0})
    if tags:
        where = "core [%s]" % ",".join(sorted(set(tags)))
    elif arrived:
        where = "direct"
    elif outcome["rc"] != 0:
        where = "blocked"
    else:
        where = "nowhere"
    far_bytes = sum(r["sent"] for r in arrived)

    ok = check(seen_rules == [rule], "%s: rule %s, expected %s" % (program, seen_rules, rule))
    if route == "core":
        ok &= check(bool(tags), "%s: did not go through the core" % program)
        # The core's router tags TCP connections by the account they used;
        # it does not tag UDP datagrams that way.
        if proto == "tcp":
            ok &= check(set(tags) == {rule}, "%s: core tags %s, expected %s" % (program, tags, rule))
        ok &= check(outcome["rc"] == 0 and outcome["bytes"] > 0, "%s: moved no bytes" % program)
    elif route == "direct":
        ok &= check(not tags and bool(arrived), "%s: expected direct, went %s" % (program, where))
        ok &= check(outcome["rc"] == 0 and outcome["bytes"] > 0, "%s: moved no bytes" % program)
    else:
        ok &= check(not tags and not arrived and outcome["rc"] != 0,
                    "%s: expected blocked, went %s" % (program, where))
    diag = "; ".join(
        " ".join("%s=%s" % (k, e[k]) for k in ("rule_id", "action", "node_tag", "decision_reason",
                                               "identity_failure", "error", "pid") if k in e)
        for e in entries[:1]) + ("  (+%d more)" % (len(entries) - 1) if len(entries) > 1 else "")
    rows.append((os.path.relpath(program, demo_plan.ROOT), "%s/%s" % (proto, port), rule, where,
                 "%d / %d" % (outcome["bytes"], far_bytes), "OK" if ok else "WRONG", diag or "(none)"))

head = ("program", "flow", "rule", "went", "bytes got / sent by far side", "", "diagnostics entry")
widths = [max(len(str(r[i])) for r in rows + [head]) for i in range(len(head))]
print("\n== what each program's traffic did")
for r in [head] + rows:
    print("  " + "  ".join(str(c).ljust(w) for c, w in zip(r, widths)).rstrip())

print("\n== the client's answers")
for name, key, want in (("prepare", "active", False), ("activate", "active", True), ("active", "ready", True),
                        ("paused", "paused", True), ("stopped", "active", False)):
    a = answer(name)
    r = a.get("result")
    ok = check(isinstance(r, dict) and r.get(key) == want,
               "%s: %s is not %s (%s)" % (name, key, want, a.get("error", "")))
    shown = (" ".join("%s=%s" % (k, r.get(k)) for k in ("active", "ready", "paused", "capture_released",
                                                          "system_protection_state") if k in r)
             if isinstance(r, dict) else json.dumps(a, ensure_ascii=False))
    print("  %-8s %s  %s" % (name, "OK   " if ok else "WRONG", shown))
print("  status while routing: dropped_packets=%s owner_lookup_failures=%s evicted_flows=%s dropped_new_flows=%s "
      "passed_new_flows=%s diagnostics=%d" %
      (routed.get("dropped_packets"), routed.get("owner_lookup_failures"), routed.get("evicted_flows"),
       routed.get("dropped_new_flows"), routed.get("passed_new_flows"), len(diagnostics)))
print("  owner attribution: %s (owners found: kernel record %s, /proc walk %s)" %
      (routed.get("owner_attribution"), routed.get("owner_lookups_kernel"), routed.get("owner_lookups_proc")))
print("  descriptor_shortages=%s nft_runner=%s" % (routed.get("descriptor_shortages"), routed.get("nft_runner")))
# Why routing stopped, when it did (the helper's own words and reason code).
for name in ("active", "routed"):
    r = answer(name).get("result") or {}
    if r.get("system_protection_error"):
        print("  routing stopped (%s, seen at %s): %s" % (r.get("system_protection_reason", ""), name,
                                                         r["system_protection_error"]))
        break

print("\n== capture while it was installed (sampled)")
active = read("kernel-active.txt")
check(bool(active), "capture table never seen while active")
for line in active.splitlines():
    if "velnor" in line or "fwmark" in line or "lookup" in line and "main" not in line and "default" not in line \
            and "local" not in line:
        print("  " + line)

print("\n== left after stop")
same = read("kernel-before.txt") == read("kernel-after.txt")
check(same, "kernel state after stop differs from before")
print("  nft ruleset, ip rules and routes as before capture: %s" % ("yes" if same else "NO"))
if not same:
    import difflib
    for line in difflib.unified_diff(read("kernel-before.txt").splitlines(), read("kernel-after.txt").splitlines(),
                                     "before", "after", lineterm=""):
        print("    " + line)
for name, what in (("helper-processes.txt", "helper processes"), ("helper-files.txt", "socket, lock or marker files"),
                   ("helper-sockets.txt", "sockets of the helper")):
    left = read(name).strip()
    check(not left, "%s left: %s" % (what, left))
    print("  %s: %s" % (what, left or "none"))

if failures:
    print("\nDEMONSTRATION FAILED:")
    for f in failures:
        print("  - " + f)
    sys.exit(1)
print("\nDEMONSTRATION PASSED: every program went where its rule says, and nothing was left behind.")
