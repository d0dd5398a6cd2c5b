#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demonstration need.
# Idempotent: packages already present are not reinstalled; apt-get update runs
# only when something is missing.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libasio-dev libnftables-dev libnftables1
  clang libclang-rt-14-dev
  # helper: owner attribution (BPF programs built with clang, loaded by libbpf)
  libbpf-dev libbpf1
  # helper: kernel-facing tools it drives and the tests that check them
  nftables iproute2 iptables util-linux procps
  # desktop client and its GUI tests
  libgtk-3-dev xvfb xauth dbus dbus-x11 x11-utils x11-apps imagemagick
  librsvg2-common
  # privileged launch tests: Debian's pkexec and polkitd, and a test agent
  pkexec polkitd libpolkit-agent-1-dev
  # client staging tests: a real FUSE file system (bindfs)
  bindfs
  # sandboxed-app tests: Flatpak-shaped apps run with bubblewrap, snap
  # revisions as squashfs images
  bubblewrap squashfs-tools
  # SOCKS5 peers for the relay tests
  v2ray dante-server libpam-pwdfile microsocks openssl redsocks
  # the demonstration: a real desktop user's programs and authorisation
  curl python3 pkexec polkitd
  # the performance report's plots
  gnuplot-nox
  # the window's translations (msgfmt) and the Debian package: building,
  # checking and installing it into a fresh root
  gettext dpkg-dev fakeroot lintian debootstrap desktop-file-utils appstream
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
fi

# The real-kernel lane for capture tests (a stock Debian kernel under qemu),
# provided by the machine beside the checkout when it is there.
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
vm_setup="$("$here/scripts/vm_lane.sh")/setup"
if [ -x "$vm_setup" ]; then
  "$vm_setup" >&2
fi
echo "setup: done" >&2
