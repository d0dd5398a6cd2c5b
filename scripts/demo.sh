#!/usr/bin/env bash
# Sets up the machine, builds the project and demonstrates the capture helper:
# in private network and mount namespaces (the machine's network, firewall and
# /run are never touched) it creates a desktop user, starts a stand-in desktop
# client as that user, starts VelnorAppTraffic as root bound to that client,
# asks it for its capabilities and status over the control socket, and stops it.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD_DIR:-$top/build}

"$top/scripts/setup.sh"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target VelnorAppTraffic control_client

# Only /run is replaced in the namespace: the checkout and the build tree may
# live anywhere (also under /tmp) and must stay visible.
exec unshare --net --mount --propagation private -- bash -euo pipefail -c '
  build=$1
  uid=4242
  mount -t tmpfs -o mode=0755 tmpfs /run
  scratch=/run/velnor-demo
  mkdir -m 0755 "$scratch"
  ip link set lo up
  # The desktop user exists only in this mount namespace.
  cp /etc/passwd "$scratch/passwd"; cp /etc/group "$scratch/group"
  echo "velnordemo:x:$uid:$uid::/nonexistent:/usr/sbin/nologin" >> "$scratch/passwd"
  echo "velnordemo:x:$uid:" >> "$scratch/group"
  mount --bind "$scratch/passwd" /etc/passwd; mount --bind "$scratch/group" /etc/group
  install -m 0755 "$build/tests/fixtures/control_client" "$scratch/desktop-client"
  install -m 0755 "$build/apptraffic/VelnorAppTraffic" "$scratch/VelnorAppTraffic"
  sock=/run/velnor-app-traffic-$uid.sock

  coproc CLIENT { exec setpriv --reuid=$uid --regid=$uid --clear-groups "$scratch/desktop-client" "$sock"; }
  exec 3>&"${CLIENT[1]}" 4<&"${CLIENT[0]}"
  # Wait until the client runs as the desktop user.
  for _ in $(seq 200); do
    [ "$(stat -c %u /proc/$CLIENT_PID 2>/dev/null)" = "$uid" ] &&
      [ "$(readlink /proc/$CLIENT_PID/exe)" = "$scratch/desktop-client" ] && break
    sleep 0.02
  done
  echo "desktop client: pid $CLIENT_PID, uid $uid"
  PKEXEC_UID=$uid "$scratch/VelnorAppTraffic" --uid $uid --host-pid "$CLIENT_PID" &
  helper=$!
  for _ in $(seq 100); do [ -S "$sock" ] && break; sleep 0.05; done
  echo "helper: pid $helper, control socket:"; ls -l "$sock"

  ask() { echo "json $1" >&3; read -r line <&4; echo "$line"; }
  echo; echo "> {\"method\":\"capabilities\"}"
  ask "{\"method\":\"capabilities\",\"request_id\":\"demo-1\"}" | python3 -m json.tool --sort-keys
  echo; echo "> {\"method\":\"status\"}"
  ask "{\"method\":\"status\"}" | python3 -m json.tool --sort-keys
  echo; echo "> {\"method\":\"stop\"}"
  ask "{\"method\":\"stop\"}" | python3 -m json.tool --sort-keys
  wait "$helper" && echo "helper exited with status 0; socket removed: $([ -e "$sock" ] && echo no || echo yes)"
' demo "$build"
