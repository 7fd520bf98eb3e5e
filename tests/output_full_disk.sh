#!/usr/bin/env bash
# Writing the outputs past a file size limit and onto a full file system: each failure is
# told with the system's reason, naming the file, the status is 4, the old outputs stay
# and nothing half-written is left; a read-only output folder is refused before the run.
# The file systems are a small tmpfs, which needs root; without it those parts are skipped.
#   tests/output_full_disk.sh PATH/TO/vantrel
set -uo pipefail
vantrel=$1
work=$(mktemp -d)
small=$work/small
cleanup() {
  if mountpoint -q "$small" 2>/dev/null; then umount "$small"; fi
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
# expect NAME STATUS MESSAGE: the last run's status and a line of its stderr
expect() {
  [ "$status" = "$2" ] || fail "$1: status $status, not $2"
  grep -qF -- "$3" "$work/err" || fail "$1: no \"$3\" in: $(cat "$work/err")"
  if grep -q libpng "$work/err"; then fail "$1: the encoder's message instead of the system's"; fi
}
# old_set_intact NAME DIR: the outputs put there before the run, and nothing else
old_set_intact() {
  for f in log.txt rois.json stats.csv overlay.png curves.png; do
    [ "$(cat "$2/$f")" = "old $f" ] || fail "$1: $f is not the old one"
  done
  left=$(ls -A "$2" | grep -v -e '^\.vantrel\.lock$' -e '^log\.txt$' -e '^rois\.json$' -e '^stats\.csv$' \
    -e '^overlay\.png$' -e '^curves\.png$')
  [ -z "$left" ] || fail "$1: left behind: $left"
}
put_old_set() {
  mkdir -p "$1"
  for f in log.txt rois.json stats.csv overlay.png curves.png; do echo "old $f" > "$1/$f"; done
}

timeout 60 "$vantrel" phantom "$work/series" 2> "$work/err" || { cat "$work/err"; exit 1; }
cat > "$work/rois.json" << 'EOF'
{"displayedImage": 0, "images": [{"index": 0, "rois": [{"type": "rectangle", "rect": [100, 90, 40, 30], "selected": true}]}]}
EOF
propagate=(propagate "$work/series" --rois "$work/rois.json")

# A file size limit of 200 KiB: the overlay (about 1.7 MB) fails; no signal ends the run.
put_old_set "$work/limited"
(ulimit -f 200; exec timeout 60 "$vantrel" "${propagate[@]}" --out "$work/limited") > /dev/null 2> "$work/err"
status=$?
expect "file size limit" 4 "$work/limited/overlay.png: cannot write: File too large"
old_set_intact "file size limit" "$work/limited"

mkdir "$small"
if ! mount -t tmpfs -o size=512k vantrel-test "$small" 2> /dev/null; then
  echo "skipped: a tmpfs cannot be mounted here (needs root)"
else
  put_old_set "$small/out"
  timeout 60 "$vantrel" "${propagate[@]}" --out "$small/out" > /dev/null 2> "$work/err"
  status=$?
  expect "full disk, output folder" 4 "$small/out/overlay.png: cannot write: No space left on device"
  old_set_intact "full disk, output folder" "$small/out"

  dd if=/dev/zero of="$small/filler" bs=4k 2> /dev/null
  timeout 60 "$vantrel" stats "$work/series" --rois "$work/rois.json" > "$small/stats.csv" 2> "$work/err"
  status=$?
  expect "full disk, standard output" 4 "vantrel: cannot write to standard output: No space left on device"

  timeout 60 "$vantrel" stats "$work/series" --rois "$work/rois.json" --csv "$small/by-name.csv" 2> "$work/err"
  status=$?
  expect "full disk, --csv" 4 "$small/by-name.csv: cannot write: No space left on device"
  if ls -A "$small" | grep -q vantrel-; then fail "full disk, --csv: a temporary file was left"; fi

  # Read-only: refused before the plug-in runs, so nothing is logged.
  mount -o remount,ro "$small"
  timeout 60 "$vantrel" "${propagate[@]}" --out "$small/out" > "$work/log" 2> "$work/err"
  status=$?
  expect "read-only output folder" 1 "$small/out: cannot write in the output folder: Read-only file system"
  [ ! -s "$work/log" ] || fail "read-only output folder: the plug-in ran"
fi

[ "$failures" = 0 ] && echo "all passed"
[ "$failures" = 0 ]
