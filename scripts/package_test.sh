#!/usr/bin/env bash
# Installs the Debian package with apt-get into a fresh Debian 12 root (a
# folder of this test's, made once with debootstrap and kept as a tarball),
# checks what it brought, removes it and checks that nothing of it is left.
#   sudo ./scripts/package_test.sh [BUILD_DIR]
# Exit 77 (skipped, said loudly) when debootstrap cannot reach the package
# registry. The root reaches the registry through the machine's own apt
# sources and settings; everything else runs in private mount and PID
# namespaces and never touches the machine's own system.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(realpath -m "${1:-$here/build}")
work="$build/package-test"
seed="$work/bookworm-minbase.tar"
mkdir -p "$work"

skip() {
  echo "*** SKIPPED: package install test: $1" >&2
  exit 77
}
[ "$(id -u)" = 0 ] || skip "needs root for the chroot"
command -v debootstrap >/dev/null || skip "debootstrap is not installed (scripts/setup.sh installs it)"

deb=$("$here/scripts/package.sh" "$build" | tail -n1)

if [ ! -f "$seed" ]; then
  rm -rf "$work/seed"
  mkdir -p "$work/seed"
  if ! debootstrap --variant=minbase bookworm "$work/seed" http://deb.debian.org/debian >"$work/debootstrap.log" 2>&1; then
    tail -n5 "$work/debootstrap.log" >&2
    rm -rf "$work/seed"
    skip "debootstrap could not reach the package registry (log: $work/debootstrap.log)"
  fi
  tar -C "$work/seed" -cf "$seed.new" . && mv "$seed.new" "$seed"
  rm -rf "$work/seed"
fi

root="$work/root"
rm -rf "$root"
mkdir -p "$root"
tar -C "$root" -xf "$seed"
rm -f "$root/etc/apt/sources.list"
cp -r /etc/apt/sources.list.d /etc/apt/apt.conf.d "$root/etc/apt/" 2>/dev/null || true
[ -f /etc/apt/sources.list ] && cp /etc/apt/sources.list "$root/etc/apt/"
cp /etc/resolv.conf "$root/etc/resolv.conf"
# No service of the root is started.
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
chmod 755 "$root/usr/sbin/policy-rc.d"
cp "$deb" "$root/tmp/"
package=$(basename "$deb")

unshare --mount --pid --fork --propagation private bash -euo pipefail -s "$root" "$package" <<'INNER'
root=$1
package=$2
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive LC_ALL=C "$@"; }
fail() { echo "package test: FAIL: $*" >&2; exit 1; }

in_root apt-get update -qq
in_root apt-get install -y -qq --no-install-recommends "/tmp/$package" >/tmp/package-install.log 2>&1 ||
  { tail -n20 /tmp/package-install.log >&2; fail "apt-get install"; }
echo "package test: installed $package with $(grep -c '^Setting up' /tmp/package-install.log) packages set up"

in_root dpkg-query -W -f='${Status}\n' velnor-desktop | grep -q '^install ok installed' || fail "not installed"
for f in /usr/lib/velnor-desktop/velnor-desktop /usr/lib/velnor-desktop/VelnorAppTraffic; do
  [ -x "$root$f" ] || fail "$f missing"
done
for f in /usr/bin/velnor-desktop /usr/share/polkit-1/actions/io.velnor.desktop.app-traffic.policy \
         /usr/share/applications/io.velnor.Desktop.desktop /usr/share/metainfo/io.velnor.Desktop.metainfo.xml \
         /usr/share/icons/hicolor/256x256/apps/io.velnor.Desktop.png /usr/share/doc/velnor-desktop/copyright \
         /usr/lib/velnor-desktop/data/locale/zh_CN/LC_MESSAGES/velnor-desktop.mo; do
  [ -e "$root$f" ] || fail "$f missing"
done
# Every library the programs need came with the dependencies.
for program in /usr/lib/velnor-desktop/velnor-desktop /usr/lib/velnor-desktop/VelnorAppTraffic; do
  missing=$(in_root ldd "$program" | grep 'not found' || true)
  [ -z "$missing" ] || fail "$program lacks: $missing"
done
for tool in pkexec nft ip; do in_root sh -c "command -v $tool" >/dev/null || fail "$tool not pulled in"; done
in_root /usr/lib/velnor-desktop/VelnorAppTraffic --bogus >/dev/null 2>&1 && fail "helper accepted a bad option"
grep -q '/usr/lib/velnor-desktop/VelnorAppTraffic' "$root/usr/share/polkit-1/actions/io.velnor.desktop.app-traffic.policy" ||
  fail "the polkit action does not name the installed helper"

files=$(in_root dpkg -L velnor-desktop)
in_root apt-get remove -y -qq velnor-desktop >/tmp/package-remove.log 2>&1 || { cat /tmp/package-remove.log >&2; fail "apt-get remove"; }
status=$(in_root dpkg-query -W -f='${db:Status-Abbrev}' velnor-desktop 2>/dev/null || true)
[ -z "$status" ] || [ "$status" = "un " ] || fail "dpkg still knows the package as '$status'"
left=0
while read -r f; do
  [ -n "$f" ] || continue
  if [ -e "$root$f" ] || [ -L "$root$f" ]; then
    # Shared folders (/usr, /usr/share/...) stay; anything of the package's own may not.
    if [ ! -d "$root$f" ] || [[ "$f" == /usr/lib/velnor-desktop* ]] || [[ "$f" == /usr/share/doc/velnor-desktop* ]]; then
      echo "left behind: $f" >&2
      left=1
    fi
  fi
done <<<"$files"
[ "$left" = 0 ] || fail "apt-get remove left files behind"
echo "package test: removed; nothing of the package is left"
INNER
echo "package test: PASS"
