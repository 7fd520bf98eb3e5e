#!/usr/bin/env bash
# Installs what is missing, builds and runs every test.
#   scripts/test.sh             the normal build, in build/ (the one the demo and the viewer use)
#   scripts/test.sh --sanitize  AddressSanitizer + UndefinedBehaviorSanitizer, in build-asan/
# With CI set, warnings are errors, in a folder of its own (build-ci/, build-asan-ci/), so
# that a CI run and a normal build never rebuild each other's objects.
# VANTREL_JOBS sets the build and test parallelism (default: one per processor).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/configure.sh

bash scripts/install-deps.sh

dir=build
# The tests steer the program through its test hooks (never in the demo's or a user's build).
flags=(-DVANTREL_TEST_HOOKS=ON)
if [ "${1:-}" = "--sanitize" ]; then
  dir=build-asan
  flags+=(-DVANTREL_SANITIZE=ON -DVANTREL_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug)
fi
if [ -n "${CI:-}" ]; then
  dir+=-ci
  flags+=(-DVANTREL_WERROR=ON)
fi

jobs=$(vantrel_jobs)
vantrel_configure "$dir" "${flags[@]}"
cmake --build "$dir" -j "$jobs"
export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1
export LSAN_OPTIONS=suppressions=$PWD/scripts/lsan.supp:print_suppressions=0
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export QT_QPA_PLATFORM=offscreen
ctest --test-dir "$dir" --output-on-failure -j "$jobs"
