#!/usr/bin/env bash
# Sets up the machine, builds the project and shows per-application routing
# end to end: the real velnor-desktop, as a desktop user, driven through its
# UI's remote end on the session bus, launches the helper through pkexec
# (authorised by a polkit rule for that user on a private system bus), and
# real programs of that user reach far servers through v2ray under their
# rule's account, directly, or not at all. Prints a table of what each
# program's traffic did, then pauses, stops and shows that nothing is left.
#
# Everything runs in private namespaces (inside a stock Debian kernel under
# qemu when this kernel lacks the nftables queue expression); nothing on the
# machine changes. Exits non-zero when any line is not what the rules say.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD_DIR:-$top/build}

if [ "$(id -u)" != 0 ]; then
  echo "demo: run this as root (it installs packages and builds private namespaces)" >&2
  exit 1
fi
"$top/scripts/setup.sh"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target VelnorAppTraffic velnor-desktop

scenario=("$top/scripts/demo/scenario.sh" "$build")
if "$top/scripts/queue_probe.sh"; then
  echo
  echo "################################################################################"
  echo "## demo: this kernel ($(uname -r)) has the nftables queue expression:"
  echo "## running on this machine's own kernel, in private namespaces"
  echo "################################################################################"
  exec "${scenario[@]}"
fi
vm_run="$("$top/scripts/vm_lane.sh")/vm-run"
if [ ! -x "$vm_run" ]; then
  echo "!!! demo: this kernel ($(uname -r)) lacks the nftables queue expression (nft_queue)" >&2
  echo "!!! and no real-kernel lane was found at $vm_run: cannot demonstrate capture" >&2
  echo "!!! (set VM_RUN_DIR to the lane's directory when the checkout has none beside it)" >&2
  exit 1
fi
echo
echo "################################################################################"
echo "## demo: this kernel ($(uname -r)) LACKS the nftables queue expression (nft_queue):"
echo "## running in the REAL-KERNEL LANE, a stock Debian kernel under qemu ($vm_run)"
echo "################################################################################"
# The guest sees the host's / read-only but not its /tmp, /run or /var/tmp:
# share the checkout (the scenario and the install read from it) and then the
# build tree (which may lie inside it), so a clone anywhere works.
exec "$vm_run" --share "$top" --share "$build" --timeout 900 -- "${scenario[@]}"
