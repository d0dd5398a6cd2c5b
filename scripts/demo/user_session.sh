#!/usr/bin/env bash
# The desktop user's side of the demonstration, run inside the user's own
# session bus (dbus-run-session): starts velnor-desktop, drives it through
# the UI's remote end, runs the user's programs while routing is active, then
# pauses and stops. Every answer and outcome lands in $DEMO_RUN as a file the
# report reads.
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
run=$DEMO_RUN
plan=$run/plan.json
server=192.0.2.10

"$DEMO_CLIENT" --start-hidden >"$run/client.log" 2>&1 &
client=$!
for _ in $(seq 300); do
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner io.velnor.Desktop 2>/dev/null | grep -q true && break
  sleep 0.2
done
echo "velnor-desktop: pid $client, on the session bus as io.velnor.Desktop"

call() {  # call NAME METHOD [ARGUMENT]: the answer goes to $run/NAME.json
  local name=$1; shift
  "$here/ui_call.py" "$@" >"$run/$name.json"
  local rc=$?
  echo "  $1 -> $(python3 -c 'import json,sys; a=json.load(open(sys.argv[1])); r=a.get("result");
print(("error: " + a["error"].get("message","")) if "error" in a else
      "active=%s ready=%s paused=%s diagnostics=%d" % (r.get("active"), r.get("ready"), r.get("paused"), len(r.get("diagnostics") or [])) if isinstance(r, dict) else a)' "$run/$name.json")"
  return $rc
}
arg() { python3 -c 'import json,sys; print(json.dumps({sys.argv[1]: sys.argv[2]}))' "$1" "$2"; }

revision=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["revision"])' "$plan")
call nodes updateNodeProtection "$(arg protection "$("$here/plan.py" nodes "$plan")")"
call prepare prepare "$(arg snapshot "$("$here/plan.py" snapshot "$plan")")"
call activate activate "$(arg revision "$revision")" || echo "activation failed" >&2
call active status
echo sample >"$run/sample-now"

# The user's programs, each against its own port of the far server.
echo "running the programs:"
while read -r program source proto port; do
  name=$(basename "$program")
  if [ "$proto" = tcp ]; then
    out=$("$program" -sS --noproxy '*' --connect-timeout 6 --max-time 20 -o /dev/null \
          -w '%{http_code} %{size_download}' "http://$server:$port/" 2>"$run/$name.err")
    rc=$?
    read -r code bytes <<<"${out:-000 0}"
  else
    # A UDP exchange from a copied bash: /dev/udp is a connected socket that
    # bash sends on; dd takes the whole answering datagram (bash's read would
    # take one byte of it). The first datagram of a new association may be
    # lost, so it is re-sent.
    out=$("$program" -c 'exec 3<>/dev/udp/'"$server/$port"'
      for try in 1 2 3 4; do
        printf "ping-%s\n" "$try" >&3
        reply=$(timeout 2 dd bs=65536 count=1 status=none <&3) && [ -n "$reply" ] && { printf "%s" "$reply"; exit 0; }
      done; exit 1' 2>"$run/$name.err")
    rc=$?
    code=-; bytes=${#out}
  fi
  printf '{"program":"%s","rc":%d,"code":"%s","bytes":%d}\n' "$program" "$rc" "$code" "$bytes" >>"$run/programs.jsonl"
  echo "  $program ($proto :$port): exit $rc, $bytes bytes received"
done < <("$here/plan.py" programs "$plan")

sleep 1  # the core writes its access log a moment after each connection
call routed status
call paused pause
call stopped stop
kill "$client" 2>/dev/null
wait "$client" 2>/dev/null
exit 0
