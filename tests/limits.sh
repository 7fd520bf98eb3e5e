#!/usr/bin/env bash
# vantrel under limits on memory, processes and file descriptors: each run ends with its
# whole outputs or with a clear message (status 1), never an abort (134), a trap (133) or
# a hang. Every run is bounded by `timeout`.
#   tests/limits.sh VANTREL [--sanitized]
# --sanitized: built with ASan, which needs the address space and threads these limits take,
# and two descriptors more for the runs that must succeed: UBSan checks an object's dynamic
# type through a pipe it opens, and reports a false error when it cannot open one.
set -uo pipefail

vantrel=$1
sanitized=${2:-}
spare=0
[ "$sanitized" = --sanitized ] && spare=2
work=$(mktemp -d /tmp/vantrel-limits.XXXXXX)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
failures=0
python=/usr/bin/python3

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# run LIMITS CMD...: runs vantrel under the `ulimit` options LIMITS; sets $status and $err.
run() {
  local limits=$1
  shift
  # Descriptors inherited from the test runner are closed first, so that the counts hold.
  timeout 120 bash -c 'for fd in /proc/self/fd/*; do n=${fd##*/}; if [ "$n" -gt 2 ]; then eval "exec $n>&-"; fi; done
    ulimit '"$limits"'; exec "$@"' vantrel "$vantrel" "$@" >"$work/out.txt" 2>"$work/err.txt"
  status=$?
  err=$(head -c 20000 "$work/err.txt")
}

expect() {  # expect STATUS TEXT WHAT
  if [ "$status" -ne "$1" ] || ! grep -qF -- "$2" <<<"$err"; then
    fail "$3: status $status (expected $1), stderr: $err"
  fi
}

"$vantrel" phantom "$work/series" >/dev/null 2>&1 || { echo "cannot write the phantom" >&2; exit 1; }

# Documents of dense points ("[1,2]," each): 36 MB and 9 MB.
$python - "$work" <<'EOF'
import sys
def dense(points, path):
    with open(path, "w") as f:
        f.write('{"displayedImage": 0, "images": [{"index": 0, "rois": [')
        rois = []
        while points > 0:
            n = min(points, 900000)
            rois.append('{"type": "pencil", "points": [' + ",".join(["[1,2]"] * n) + "]}")
            points -= n
        f.write(",".join(rois) + "]}]}")
dense(6000000, sys.argv[1] + "/dense36.json")
dense(1500000, sys.argv[1] + "/dense9.json")
EOF

if [ "$sanitized" != --sanitized ]; then
  # The document is bounded by the memory allowed before it is parsed; a JSON tree of it
  # used to run out of memory in a destructor and end in terminate (134).
  run "-v 600000" stats "$work/series" --rois "$work/dense36.json"
  expect 1 "dense36.json: a document of 35 MiB, more than the 18 MiB that can be read with the memory allowed" \
    "a document past the memory allowed"
  run "-v 300000" stats "$work/series" --rois "$work/dense9.json"
  expect 0 "" "a document within the memory allowed"
  # Whatever the limit on the address space: the whole outputs, or a message. Below about
  # 100 MB the dynamic loader cannot map the program's libraries (exit 127, before any of
  # our code runs); up to about 200 MB glibc itself may abort when a thread cannot register
  # its thread-local destructors ("Fatal glibc error: failed to register TLS destructor"),
  # which no program can catch, depending on where the mappings land. The limits tried
  # are those outside both.
  for v in 250000 300000 400000; do
    rm -rf "$work/out"
    run "-v $v" propagate "$work/series" --rois "$work/dense9.json" --out "$work/out"
    if [ "$status" -eq 0 ]; then
      [ -f "$work/out/overlay.png" ] || fail "-v $v: status 0 without the outputs"
    elif [ "$status" -ne 1 ] || ! grep -q "^vantrel: " <<<"$err"; then
      fail "-v $v: status $status, stderr: $err"
    fi
    rm -rf "$work/demo"
    run "-v $v" demo --out "$work/demo"
    [ "$status" -le 2 ] || fail "demo under -v $v: status $status, stderr: $err"
  done

  # No thread can be started (a limit of one process for an unprivileged user): Qt's fills
  # waited for ever for the thread they hand work to.
  if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null &&
    setpriv --reuid=65534 --regid=65534 --clear-groups test -x "$vantrel"; then
    mkdir "$work/u" && chown 65534:65534 "$work/u"
    timeout 120 setpriv --reuid=65534 --regid=65534 --clear-groups \
      bash -c 'ulimit -u 1; exec "$0" demo --out "$1/nobody"' "$vantrel" "$work/u" >/dev/null 2>"$work/err.txt"
    status=$?
    err=$(head -c 20000 "$work/err.txt")
    expect 1 "nobody/overlay.png: cannot draw the pictures: drawing needs a thread, and none can be started" \
      "ulimit -u 1"
  else
    echo "skipped: ulimit -u 1 as another user (needs root, setpriv and a vantrel others may run)"
  fi
fi

# Few descriptors: GLib's event loop stopped the program with SIGTRAP (133) after the run.
# Past the three standard streams a run holds six at once: two event loops' wake-ups, the
# output folder and its lock, and Qt's plugin loader's folder and plugin (then the staging
# folder and a file); the series' kept header readers are let go before. Nine are enough,
# for the demo as for a series read from files; with fewer the run is refused before it
# starts (Qt's plugin loader failed, then the outputs, exit 4).
run "-n $((9 + spare))" demo --out "$work/few"
expect 0 "copies on slice A" "demo under ulimit -n 9"
ls -A "$work/few" | grep -v -x -e log.txt -e rois.json -e stats.csv -e kinetics.csv -e overlay.png -e curves.png \
  -e pk.csv -e pk.png -e .vantrel.lock && fail "files other than the outputs left under ulimit -n 9"
printf '%s' '{"displayedImage": 0, "images": [{"index": 0, "rois": [{"type": "oval", "rect": [60, 60, 20, 20], "selected": true}]}]}' \
  >"$work/oval.json"
run "-n $((9 + spare))" propagate "$work/series" --rois "$work/oval.json" --motion-correction --out "$work/files"
expect 0 "" "propagate of the phantom's files under ulimit -n 9"
[ -f "$work/files/curves.png" ] || fail "propagate under ulimit -n 9: no curves.png"
grep -q "qt\." <<<"$err" && fail "propagate under ulimit -n 9: Qt's messages on stderr: $err"
for n in 8 5; do
  run "-n $n" demo --out "$work/fewer$n"
  expect 1 "fewer$n: only $((n - 3)) more file descriptors could be opened, and drawing and writing the outputs needs 6" \
    "demo under ulimit -n $n"
  [ -e "$work/fewer$n" ] && fail "demo under ulimit -n $n made its output folder"
done
run "-n 8" propagate "$work/series" --rois "$work/oval.json" --out "$work/files8"
expect 1 "files8: only 5 more file descriptors could be opened, and drawing and writing the outputs needs 6" \
  "propagate under ulimit -n 8"

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "all limits held"
