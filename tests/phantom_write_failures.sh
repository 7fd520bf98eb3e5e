#!/usr/bin/env bash
# `vantrel phantom DIR` where DIR cannot be written: a read-only mount, a folder the user
# may not write, a full disk. Each gives a clear error with status 1 and leaves no file
# behind (old files untouched). Needs root for the mounts and for running as another
# user; skipped (status 77) otherwise.
set -uo pipefail
vantrel=${1:?usage: phantom_write_failures.sh VANTREL}
[ "$(id -u)" -eq 0 ] || { echo "skipped: needs root"; exit 77; }
command -v setpriv >/dev/null || { echo "skipped: needs setpriv"; exit 77; }

work=$(mktemp -d /tmp/vantrel-phantom-fail.XXXXXX)
mounts=()
cleanup() {
  for m in "${mounts[@]}"; do umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
skipped=0
skip() { echo "skipped: $*"; skipped=$((skipped + 1)); }
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Runs vantrel phantom with the given command prefix and checks status, message and files.
expect_refused() {
  local what=$1 dir=$2 message=$3
  shift 3
  local err
  err=$(timeout 60 "$@" "$vantrel" phantom "$dir" 2>&1 >/dev/null)
  local status=$?
  [ "$status" -eq 1 ] || fail "$what: status $status, not 1 ($err)"
  case "$err" in
    *"vantrel: "*"$message"*) ;;
    *) fail "$what: message \"$err\" does not say \"$message\"" ;;
  esac
  echo "$what: $err"
}

# Only what was there before, and no temporary file.
expect_files() {
  local what=$1 dir=$2 expected=$3
  local found
  found=$(cd "$dir" 2>/dev/null && ls -A | tr '\n' ' ')
  [ "$found" = "$expected" ] || fail "$what: files left \"$found\", expected \"$expected\""
}

# A read-only mount, with an old file in it, and a folder to be made inside it.
mkdir -p "$work/ro"
if mount -t tmpfs -o size=1m tmpfs "$work/ro"; then
  mounts+=("$work/ro")
  echo old >"$work/ro/IM00001.dcm"
  mount -o remount,ro "$work/ro"
  expect_refused "read-only mount" "$work/ro" "IM00001.dcm: cannot write: Read-only file system"
  expect_files "read-only mount" "$work/ro" "IM00001.dcm "
  [ "$(cat "$work/ro/IM00001.dcm")" = old ] || fail "read-only mount: the old file changed"
  expect_refused "read-only mount, new folder" "$work/ro/series" "cannot create the folder: Read-only file system"
else
  skip "read-only mount: cannot mount a tmpfs here"
fi

# A folder the user may not write (root's, mode 755), as nobody, who may need a copy
# of the program outside root's build folder.
mkdir -p "$work/theirs"
chmod 755 "$work" "$work/theirs"
if ! setpriv --reuid=nobody --regid=nogroup --clear-groups test -x "$vantrel"; then
  cp "$vantrel" "$work/vantrel" && chmod 755 "$work/vantrel" && vantrel=$work/vantrel
fi
expect_refused "folder of another user" "$work/theirs" "IM00001.dcm: cannot write: Permission denied" \
  setpriv --reuid=nobody --regid=nogroup --clear-groups
expect_files "folder of another user" "$work/theirs" ""

# A full disk: 48 files of 128 KiB do not fit in 1 MiB; an old file is kept.
mkdir -p "$work/full"
if mount -t tmpfs -o size=1m tmpfs "$work/full"; then
  mounts+=("$work/full")
  echo old >"$work/full/IM00001.dcm"
  expect_refused "full disk" "$work/full" ".dcm: cannot write: No space left on device"
  expect_files "full disk" "$work/full" "IM00001.dcm "
  [ "$(cat "$work/full/IM00001.dcm")" = old ] || fail "full disk: the old file changed"
  # The enhanced files (3 MiB each) fail in the same way.
  rm "$work/full/IM00001.dcm"
  err=$(timeout 60 "$vantrel" phantom "$work/full" --enhanced 2>&1 >/dev/null)
  status=$?
  [ "$status" -eq 1 ] || fail "full disk, enhanced: status $status ($err)"
  case "$err" in *"MF00001.dcm: cannot write: No space left on device"*) ;; *) fail "full disk, enhanced: \"$err\"" ;; esac
  expect_files "full disk, enhanced" "$work/full" ""
else
  skip "full disk: cannot mount a tmpfs here"
fi

[ "$failures" -eq 0 ] || { echo "$failures failure(s)"; exit 1; }
echo "all refused cleanly ($skipped case(s) skipped)"
