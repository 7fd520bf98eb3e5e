#!/usr/bin/env bash
# Tries the committed project as a newcomer would, on a brand-new Debian 12 root
# (debootstrap minbase, plus git): clones it there, runs the README's two commands, then
# `CI=true bash scripts/test.sh`, then the demo again. Fails on any error, any skipped
# test and any warning in a build's output. Ends with the time, package count and disk
# use of each step.
#   sudo bash scripts/fresh-check.sh [ROOT]
# ROOT (default: a new folder under /var/tmp) must be empty or absent; it is removed at the
# end unless KEEP_ROOT=1. Needs root, debootstrap and the network to the Debian mirror,
# taken from this machine's APT sources. VANTREL_JOBS, when set, goes to the steps.
set -euo pipefail

fail() { echo "fresh-check: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || fail "needs root (debootstrap, chroot and mounts)"
command -v debootstrap >/dev/null || fail "needs debootstrap (apt-get install debootstrap)"
project=$(cd "$(dirname "$0")/.." && pwd)
grep -qx 'bash scripts/demo.sh .*' "$project/README.md" && grep -qx 'bash scripts/test.sh .*' "$project/README.md" ||
  fail "README.md no longer starts with the two commands this check runs"

# The mirror this machine uses: the first URI of its deb822 sources, else of sources.list.
mirror=""
[ -f /etc/apt/sources.list.d/debian.sources ] &&
  mirror=$(awk '$1 == "URIs:" { print $2; exit }' /etc/apt/sources.list.d/debian.sources)
[ -z "$mirror" ] && [ -f /etc/apt/sources.list ] &&
  mirror=$(awk '$1 == "deb" { for (i = 2; i <= NF; ++i) if ($i ~ /^[a-z]+:\/\//) { print $i; exit } }' /etc/apt/sources.list)
[ -n "$mirror" ] || fail "no Debian mirror found in this machine's APT sources"

root=${1:-}
if [ -z "$root" ]; then
  root=$(mktemp -d /var/tmp/vantrel-fresh.XXXXXX)
else
  mkdir -p "$root"
  [ -z "$(ls -A "$root")" ] || fail "$root is not empty"
fi
root=$(cd "$root" && pwd)
# It becomes /: other users (tests run some as nobody) must be able to go through it.
chmod 755 "$root"
results=$root.results
mkdir -p "$results"

mounted=()
cleanup() {
  local status=$?
  for ((k = ${#mounted[@]} - 1; k >= 0; --k)); do
    umount "${mounted[k]}" 2>/dev/null || umount -l "${mounted[k]}" || true
  done
  # Remove the root only when nothing is mounted below it any more.
  if [ "${KEEP_ROOT:-0}" != 1 ] && ! findmnt -rn -o TARGET | grep -q "^$root/"; then
    rm -rf --one-file-system "$root"
  else
    echo "fresh-check: root kept in $root" >&2
  fi
  echo "fresh-check: logs in $results/" >&2
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# MiB on disk: the whole root, and the system alone (without the clone and its builds).
mib() { du -sxm "$root" | cut -f1; }
system_mib() { du -sxm --exclude="$root/root/vantrel" "$root" | cut -f1; }
apt_mib() { du -sxm "$root/var/cache/apt/archives" | cut -f1; }  # the downloaded packages
packages() { chroot "$root" dpkg-query -W -f='${Status}\n' | grep -c 'install ok installed'; }

start=$SECONDS
echo "fresh-check: debootstrap bookworm (minbase, git) into $root" >&2
debootstrap --variant=minbase --include=git bookworm "$root" "$mirror" >"$results/debootstrap.log" 2>&1 ||
  { tail -n 20 "$results/debootstrap.log" >&2; fail "debootstrap failed"; }
# The machine's own sources (updates and security), as a fresh install has them.
if [ -f /etc/apt/sources.list.d/debian.sources ]; then
  cp /etc/apt/sources.list.d/debian.sources "$root/etc/apt/sources.list.d/"
  rm -f "$root/etc/apt/sources.list"
fi
cp -L /etc/resolv.conf "$root/etc/resolv.conf"
# No daemon of an installed package starts inside the root (it would keep the mounts busy).
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
chmod +x "$root/usr/sbin/policy-rc.d"
mount -t proc proc "$root/proc" && mounted+=("$root/proc")
mount -t sysfs sysfs "$root/sys" && mounted+=("$root/sys")
mount --bind /dev "$root/dev" && mounted+=("$root/dev")
mount --bind /dev/pts "$root/dev/pts" && mounted+=("$root/dev/pts")
mount -t tmpfs tmpfs "$root/dev/shm" && mounted+=("$root/dev/shm")
base_packages=$(packages)
base_mib=$(mib)
echo "fresh-check: base root: $base_packages packages, $base_mib MiB, $((SECONDS - start)) s" >&2

# The committed project, as a clone gives it.
git clone -q --no-hardlinks "$project" "$root/root/vantrel"
git -C "$root/root/vantrel" log -1 --format='fresh-check: commit %h %s' >&2

environment=(HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 TERM=dumb)
[ -n "${VANTREL_JOBS:-}" ] && environment+=("VANTREL_JOBS=$VANTREL_JOBS")

summary=()
step() {  # step NAME COMMAND...: runs the command in the project's clone inside the root
  local name=$1 t0=$SECONDS log=$results/$1.log
  shift
  echo "fresh-check: $name: $*" >&2
  if ! chroot "$root" /usr/bin/env -i "${environment[@]}" bash -c 'cd /root/vantrel && "$@"' step "$@" >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    fail "$name failed (see $log)"
  fi
  local took=$((SECONDS - t0))
  # Compiler and linker warnings, and CMake's (not the package tools' own notes).
  if grep -nE '^[^ ]+:[0-9]+:([0-9]+:)? warning:|ld: warning:|^CMake (Deprecation )?Warning' "$log" >&2; then
    fail "$name printed warnings (see $log)"
  fi
  if grep -nE '\(Skipped\)|tests did not run|\(Not Run\)|(^| )[1-9][0-9]* tests? (was|were )?skipped' "$log" >&2; then
    fail "$name skipped tests (see $log)"
  fi
  local tests
  tests=$(grep -oE '[0-9]+ tests passed, 0 tests failed out of [0-9]+' "$log" | tail -n 1 || true)
  summary+=("$name: $took s; then $(packages) packages, system $(system_mib) MiB ($(apt_mib) MiB of downloads), all $(mib) MiB${tests:+; $tests}")
  echo "fresh-check: ${summary[-1]}" >&2
}

step demo bash scripts/demo.sh --out /tmp/demo-out
step test bash scripts/test.sh
step ci-test env CI=true bash scripts/test.sh
# Again, from another folder: a relative --out is taken from where the user stands.
step demo-again bash -c 'cd .. && bash vantrel/scripts/demo.sh --out demo-again'
[ -f "$root/root/demo-again/overlay.png" ] || fail "demo-again wrote no overlay.png in /root/demo-again"

echo "fresh-check: passed in $((SECONDS - start)) s (mirror and base root: $base_packages packages, $base_mib MiB)"
for line in "${summary[@]}"; do echo "  $line"; done
