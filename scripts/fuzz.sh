#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, ASan, UBSan) in build-fuzz/, makes their
# seed corpora and runs each for SECONDS (default 60). Fails on any finding; the input
# that caused it is left in build-fuzz/findings/TARGET/.
#   bash scripts/fuzz.sh          one minute per target (what CI runs)
#   bash scripts/fuzz.sh 3600     an hour per target
# Corpora grow in build-fuzz/corpus/TARGET and are kept between runs.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"

source scripts/configure.sh

bash scripts/install-deps.sh

dir=build-fuzz
targets=(dicom_header_fuzzer dicom_file_fuzzer dicom_series_fuzzer roi_document_fuzzer reference_point_fuzzer matching_fuzzer
  script_fuzzer roi_exchange_fuzzer)
CC=clang CXX=clang++ vantrel_configure "$dir" -DVANTREL_FUZZ=ON -DVANTREL_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir" -j "$(vantrel_jobs)" --target "${targets[@]}" fuzz_seeds

seeds="$dir/seeds"
rm -rf "$seeds"
"$dir/fuzz/fuzz_seeds" "$seeds"
# Real files of other writers, from Debian's python3-pydicom, read where it installs them.
pydicom=/usr/lib/python3/dist-packages/pydicom/data/test_files
if [ -d "$pydicom" ]; then
  for f in "$pydicom"/*.dcm; do
    # Large files only slow the fuzzer down; the small ones cover the same syntaxes.
    [ "$(stat -c %s "$f")" -le 200000 ] && cp "$f" "$seeds/dicom_file/"
  done
fi
# The in-process header target starts from the same files.
rm -rf "$seeds/dicom_header"
cp -r "$seeds/dicom_file" "$seeds/dicom_header"

# No abort on a sanitizer's report: the loader reads each file first in a child and takes
# only a signal there for GDCM stopping, so a report in the child must end it by exit status.
export ASAN_OPTIONS=halt_on_error=1:abort_on_error=0:detect_leaks=1
export LSAN_OPTIONS=suppressions=$PWD/fuzz/lsan.supp:print_suppressions=0
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
status=0
passed=0
failed=0
for t in "${targets[@]}"; do
  name="${t%_fuzzer}"
  corpus="$dir/corpus/$name"
  findings="$dir/findings/$name"
  rm -rf "$findings"  # what an earlier run found
  mkdir -p "$corpus" "$findings"
  log="$dir/$name.log"
  echo "fuzz: $t for ${seconds}s" >&2
  if "$dir/fuzz/$t" "$corpus" "$seeds/$name" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=4096 \
      -max_len=262144 -print_final_stats=1 -artifact_prefix="$findings/" >"$log" 2>&1; then
    runs=$(grep -E '^stat::number_of_executed_units' "$log" | awk '{print $2}')
    echo "fuzz: $t: no finding, ${runs:-?} executions in ${seconds}s" >&2
    passed=$((passed + 1))
  else
    echo "fuzz: $t: FINDING (see $log and $findings/)" >&2
    tail -n 40 "$log" >&2
    status=1
    failed=$((failed + 1))
  fi
done
echo "fuzz: $passed passed, $failed failed"
exit "$status"
