#!/usr/bin/env bash
# Builds the benchmarks (Release) and runs them; the last lines give the speed-ups,
# computed from the medians of the repetitions.
#   bench/run.sh [build folder] [extra benchmark flags...]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-bench}
shift || true
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTREL_BENCH=ON >/dev/null
cmake --build "$dir" -j4 --target vantrel_bench vantrel_series_bench vantrel_pictures_bench
"$dir/bench/vantrel_bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true "$@"
