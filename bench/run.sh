#!/usr/bin/env bash
# Builds the benchmarks (Release) and runs them; the last lines give the speed-ups,
# computed from the medians of the repetitions.
#   bench/run.sh [build folder] [extra benchmark flags...]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-bench}
shift || true
source scripts/configure.sh
vantrel_configure "$dir" >/dev/null  # Release, benchmarks on
cmake --build "$dir" -j "$(vantrel_jobs)" --target vantrel_bench vantrel_series_bench vantrel_outputs_bench vantrel_pictures_bench
"$dir/bench/vantrel_bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true "$@"
