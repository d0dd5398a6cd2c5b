#!/usr/bin/python3
"""What the demonstration sets up and what it expects: the rules of the
routing snapshot, the programs the desktop user runs, the core's accounts.

Usage: plan.py new FILE          write a fresh plan (random credentials)
       plan.py snapshot FILE     the routing snapshot JSON for "prepare"
       plan.py nodes FILE        the node-protection JSON
       plan.py core FILE LOG     the v2ray configuration
       plan.py programs FILE     one line per program: path source proto port
"""
import json
import secrets
import sys

ROOT = "/opt/velnor-demo/apps"
SERVER = "192.0.2.10"
CORE_PORT = 10808

# id, action, what it selects (kind, path), node tag
RULES = [
    ("node-rule", "node", ("executable", ROOT + "/node/curl-node"), "demo-node"),
    ("folder-rule", "direct", ("directory", ROOT + "/folder"), ""),
    ("blocked-rule", "block", ("executable", ROOT + "/blocked/curl-blocked"), ""),
]
FALLBACK = "bypass"

# program path, copied from, protocol, server port, rule expected, route expected
PROGRAMS = [
    (ROOT + "/node/curl-node", "/usr/bin/curl", "tcp", 8081, "node-rule", "core"),
    (ROOT + "/folder/curl-folder", "/usr/bin/curl", "tcp", 8082, "folder-rule", "core"),
    (ROOT + "/folder/udp-folder", "/bin/bash", "udp", 5301, "folder-rule", "core"),
    (ROOT + "/blocked/curl-blocked", "/usr/bin/curl", "tcp", 8083, "blocked-rule", "blocked"),
    (ROOT + "/other/curl-other", "/usr/bin/curl", "tcp", 8084, "default", "direct"),
    (ROOT + "/other/udp-other", "/bin/bash", "udp", 5302, "default", "direct"),
]


def hex64():
    return secrets.token_hex(32)


def new_plan():
    return {
        "revision": hex64(),
        "default": {"username": hex64(), "password": hex64()},
        "accounts": {rule[0]: {"username": hex64(), "password": hex64()} for rule in RULES},
        "runtime_id": secrets.token_hex(16),
        "node_id": hex64(),
    }


def snapshot(plan):
    rules = []
    for rule_id, action, (kind, path), tag in RULES:
        name = path.rsplit("/", 1)[1]
        rule = {"id": rule_id, "enabled": True, "action": action,
                "applications": [{"platform": "linux", "path": path, "name": name, "match_kind": kind}],
                "username": plan["accounts"][rule_id]["username"],
                "password": plan["accounts"][rule_id]["password"]}
        if tag:
            rule["node_tag"] = tag
        rules.append(rule)
    return {"schema_version": 2, "revision": plan["revision"], "host": "127.0.0.1", "port": CORE_PORT,
            "default_username": plan["default"]["username"], "default_password": plan["default"]["password"],
            "fallback_action": FALLBACK, "rules": rules}


def nodes(plan):
    # The VPN's own node (never captured); it lies on a documentation range.
    return {"runtime_id": plan["runtime_id"], "revision": plan["revision"], "sequence": 1,
            "nodes": [{"node_id": plan["node_id"],
                       "endpoints": [{"ip": "198.51.100.7", "port": 443, "protocol": "tcp"}]}]}


def core(plan, log):
    # One account per rule; the router sends each account's connections to
    # a freedom outbound named after the rule, so the access log shows which
    # rule's credentials a connection came with.
    accounts = [plan["default"]] + [plan["accounts"][r[0]] for r in RULES]
    outbounds = [{"tag": "default", "protocol": "freedom"}]
    routing = []
    for rule_id, *_ in RULES:
        outbounds.append({"tag": rule_id, "protocol": "freedom"})
        routing.append({"type": "field", "inboundTag": ["socks-in"],
                        "user": [plan["accounts"][rule_id]["username"]], "outboundTag": rule_id})
    return {"log": {"access": log, "loglevel": "warning"},
            "inbounds": [{"tag": "socks-in", "listen": "127.0.0.1", "port": CORE_PORT, "protocol": "socks",
                          "settings": {"auth": "password", "udp": True, "ip": "127.0.0.1",
                                       "accounts": [{"user": a["username"], "pass": a["password"]}
                                                    for a in accounts]}}],
            "outbounds": outbounds,
            "routing": {"rules": routing}}


def load(path):
    with open(path) as f:
        return json.load(f)


if __name__ == "__main__":
    what, path = sys.argv[1], sys.argv[2]
    if what == "new":
        with open(path, "w") as f:
            json.dump(new_plan(), f)
    elif what == "snapshot":
        print(json.dumps(snapshot(load(path))))
    elif what == "nodes":
        print(json.dumps(nodes(load(path))))
    elif what == "core":
        print(json.dumps(core(load(path), sys.argv[3]), indent=1))
    elif what == "programs":
        for program, source, proto, port, _, _ in PROGRAMS:
            print(program, source, proto, port)
    else:
        sys.exit("unknown: " + what)
