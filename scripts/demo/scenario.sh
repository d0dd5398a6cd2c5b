#!/usr/bin/env bash
# The demonstration itself, as root on a kernel with the nftables queue
# expression. Everything happens in private network and mount namespaces:
# a desktop user that exists only here, the client installed under a tmpfs
# /opt, a system bus with polkitd and one rule for that user, v2ray as the
# VPN core, and far servers on documentation addresses in a namespace of
# their own. Usage: scenario.sh BUILD_DIR
set -euo pipefail
if [ "${VELNOR_DEMO_SANDBOX:-}" != 1 ]; then
  exec env VELNOR_DEMO_SANDBOX=1 unshare --net --mount --propagation private -- "$0" "$@"
fi
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=$(cd "$1" && pwd)
uid=4242 user=velnordemo
prefix=/opt/velnor-demo
run=/tmp/velnor-demo
server=192.0.2.10
export PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8
step() { printf '\n== [%3ds] %s\n' "$SECONDS" "$*"; }
# On a failure, show the tail of every log the run has written.
show_logs() {
  local rc=$?
  # The run's records stay in the build tree for a closer look.
  rm -f "$run/sample-now"
  # The run's accounts (plan and core configuration) are not kept.
  rm -rf "$build/demo-run"; cp -a "$run" "$build/demo-run" 2>/dev/null || true
  rm -f "$build/demo-run/plan.json" "$build/demo-run/core.json"
  [ $rc = 0 ] && return
  for log in "$run"/*.log "$run"/*.err; do
    [ -s "$log" ] && { echo "--- $log"; tail -n 15 "$log"; }
  done >&2
}
trap show_logs EXIT

step "sandbox: private /run, /tmp, /opt, users, polkit rules and actions"
mount -t tmpfs -o mode=0755 tmpfs /run
# The checkout and the build tree may live anywhere, also under /tmp or /opt:
# what is needed from them is copied to /run before those are replaced.
stage=/run/velnor-demo-stage
mkdir -p "$stage/scripts"
cp -a "$here/." "$stage/scripts/"
here=$stage/scripts
echo "  installing the client bundle, the helper beside it and its polkit action under $prefix"
DESTDIR=$stage cmake --install "$build" --component velnor-desktop --prefix "$prefix" >"$stage/install.log"
mount -t tmpfs -o mode=1777 tmpfs /tmp
mount -t tmpfs -o mode=0755 tmpfs /opt
cp -a "$stage$prefix" "$prefix"
ip link set lo up
mkdir -p "$run" /run/velnor-demo-etc
for f in passwd group shadow; do cp "/etc/$f" "/run/velnor-demo-etc/$f"; done
echo "$user:x:$uid:$uid:Velnor demo:$prefix/home:/bin/bash" >>/run/velnor-demo-etc/passwd
echo "$user:x:$uid:" >>/run/velnor-demo-etc/group
echo "$user:!:19000:0:99999:7:::" >>/run/velnor-demo-etc/shadow
for f in passwd group shadow; do mount --bind "/run/velnor-demo-etc/$f" "/etc/$f"; done
install -d -o $uid -g $uid -m 0700 "$prefix/home" "/run/user/$uid"

ls -l "$prefix/lib/velnor-desktop/velnor-desktop" "$prefix/lib/velnor-desktop/VelnorAppTraffic"
actions=/usr/share/polkit-1/actions
mkdir -p /run/velnor-demo-actions
cp "$actions"/* "$prefix"/share/polkit-1/actions/* /run/velnor-demo-actions/
mount -t tmpfs -o mode=0755 tmpfs "$actions"
cp /run/velnor-demo-actions/* "$actions/"
mount -t tmpfs -o mode=0755 tmpfs /etc/polkit-1/rules.d
cat >/etc/polkit-1/rules.d/50-velnor-demo.rules <<JS
// The demonstration's desktop user may start and stop the helper without a
// password; nobody else gets anything new.
polkit.addRule(function(action, subject) {
  if (action.id == "io.velnor.desktop.app-traffic" && subject.user == "$user")
    return polkit.Result.YES;
});
JS

step "programs of $user: copies of curl and bash under different names and folders"
"$here/plan.py" new "$run/plan.json"
chmod 0644 "$run/plan.json"
while read -r program source proto port; do
  install -D -m 0755 "$source" "$program"
  echo "  $program  (a copy of $source; $proto to $server:$port)"
done < <("$here/plan.py" programs "$run/plan.json")

step "network: far servers on $server in their own namespace, reached over a veth pair"
ip netns add velnor-far
ip link add demo0 type veth peer name demo1
ip link set demo1 netns velnor-far
ip addr add 198.18.0.1/24 dev demo0
ip link set demo0 up
ip -n velnor-far addr add 198.18.0.2/24 dev demo1
ip -n velnor-far addr add $server/32 dev lo
ip -n velnor-far link set lo up
ip -n velnor-far link set demo1 up
ip route add 192.0.2.0/24 via 198.18.0.2
ports=$("$here/plan.py" programs "$run/plan.json" | awk '{print $3, $4}')
tcp_ports=$(awk '$1 == "tcp" {print $2}' <<<"$ports" | paste -sd,)
udp_ports=$(awk '$1 == "udp" {print $2}' <<<"$ports" | paste -sd,)
ip netns exec velnor-far python3 "$here/far_servers.py" $server "$run/far.jsonl" "$tcp_ports" "$udp_ports" 262144 \
  >"$run/far.log" 2>&1 &
far=$!

step "core: v2ray with one account and one outbound tag per rule, access log on"
"$here/plan.py" core "$run/plan.json" "$run/core-access.log" >"$run/core.json"
v2ray -config "$run/core.json" >"$run/core.log" 2>&1 &
core=$!

step "system bus and polkitd (private)"
mkdir -p /run/dbus
cat >"$run/system-bus.conf" <<'XML'
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
XML
dbus-daemon --config-file="$run/system-bus.conf" --nofork --nopidfile >"$run/system-bus.log" 2>&1 &
bus=$!
for _ in $(seq 100); do [ -S /run/dbus/system_bus_socket ] && break; sleep 0.1; done
/usr/lib/polkit-1/polkitd >"$run/polkitd.log" 2>&1 &
polkitd=$!

wait_for() {  # wait_for SECONDS DESCRIPTION COMMAND...
  local limit=$1 what=$2; shift 2
  for _ in $(seq $((limit * 5))); do "$@" >/dev/null 2>&1 && return 0; sleep 0.2; done
  echo "!! $what did not come up" >&2; return 1
}
wait_for 60 polkitd grep -q "Acquired the name org.freedesktop.PolicyKit1" "$run/polkitd.log"
wait_for 30 "the far servers" grep -q listening "$run/far.log"
wait_for 30 "the core" bash -c "ss -Hltn | grep -q 127.0.0.1:10808"
pkaction --action-id io.velnor.desktop.app-traffic | sed 's/^/  polkit knows: /'

# The kernel state before capture, to compare with what is left after stop.
kernel_state() {
  nft list ruleset; echo ---; ip rule; ip -6 rule; echo ---
  ip route show table all; ip -6 route show table all
}
kernel_state >"$run/kernel-before.txt"
# The helper runs nft, ip, systemctl and resolvectl under short time limits
# while capture runs; the first start of each is the slow one in the
# emulated lane (its files come over 9p), so each has run once before.
for tool in nft ip systemctl resolvectl; do "$tool" --version >/dev/null 2>&1 || true; done
# What capture looks like while it is installed: the user's session asks
# for one sample (through a fifo, so that waiting costs nothing) right after
# activation; the emulated lane has no CPU to spare for polling.
mkfifo -m 0666 "$run/sample-now"
( while read -r _ <"$run/sample-now"; do
    { nft list tables; ip rule; ip -6 rule; } >"$run/kernel-active.txt" 2>&1
  done ) &
sampler=$!

step "desktop session of $user: Xvfb, session bus, velnor-desktop driven through io.velnor.Desktop.UI"
chown $uid:$uid "$run"
session_env=(HOME="$prefix/home" USER=$user LOGNAME=$user XDG_RUNTIME_DIR=/run/user/$uid
             PATH=/usr/bin:/bin LANG=C.UTF-8 GDK_BACKEND=x11 NO_AT_BRIDGE=1 DISPLAY=:47
             DEMO_RUN="$run" DEMO_CLIENT="$prefix/lib/velnor-desktop/velnor-desktop")
as_user() { setpriv --reuid=$uid --regid=$uid --clear-groups -- env -i "${session_env[@]}" "$@"; }
install -d -m 1777 /tmp/.X11-unix
as_user Xvfb :47 -nolisten tcp -screen 0 1280x800x24 >"$run/xvfb.log" 2>&1 &
xvfb=$!
wait_for 30 Xvfb test -S /tmp/.X11-unix/X47
as_user dbus-run-session -- "$here/user_session.sh" || true

kill $sampler 2>/dev/null; wait $sampler 2>/dev/null || true
sleep 1
step "after stop: what is left"
kernel_state >"$run/kernel-after.txt"
{ ps -eo pid=,args= | grep -F VelnorAppTraffic | grep -v grep || true; } >"$run/helper-processes.txt"
# The lock file may stay (removing a lock file races with the next locker),
# but nobody may hold it; the socket and the recovery marker must be gone.
sock=/run/velnor-app-traffic-$uid.sock
{ ls -la "$sock" "$sock.recovery" 2>/dev/null || true
  if [ -e "$sock.lock" ] && ! flock -n "$sock.lock" true; then echo "$sock.lock is still held"; fi
} >"$run/helper-files.txt"
{ ss -H -a -p -t -u -x 2>/dev/null | grep -F VelnorAppTraff || true; } >"$run/helper-sockets.txt"

kill $xvfb $core $far $polkitd $bus 2>/dev/null || true
wait 2>/dev/null || true
python3 "$here/report.py" "$run"
