#!/usr/bin/env bash
# Builds the benchmarks (Release) and runs the matching benchmark pinned to one core, with
# repetitions in random order; its last lines give the ratios of the medians and the
# words per cycle.
#   bench/run.sh [build folder] [extra benchmark flags...]
#   VANTREL_BENCH_CPU=N picks the core (default: the last one); VANTREL_JOBS the build jobs.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
dir=${1:-build-bench}
shift || true
source scripts/configure.sh
vantrel_configure "$dir" >/dev/null  # Release, benchmarks on
cmake --build "$dir" -j "$(vantrel_jobs)" --target vantrel_bench vantrel_series_bench vantrel_outputs_bench vantrel_pictures_bench
cpu=${VANTREL_BENCH_CPU:-$(($(nproc) - 1))}
pin=()
command -v taskset >/dev/null && pin=(taskset -c "$cpu")
"${pin[@]}" "$dir/bench/vantrel_bench" --benchmark_repetitions=7 --benchmark_min_time=0.25 \
  --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true "$@"
