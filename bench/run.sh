#!/usr/bin/env bash
# Builds the benchmarks (Release), runs them pinned to cores and writes what they measured
# into bench/results/: DATE-COMMIT.json (Google Benchmark's JSON of each program, under a
# header naming the date, commit and machine) and DATE-COMMIT.md (the ratios, made from
# that JSON by bench/summarize.py). Figures are quoted from these files, never copied by
# hand into the documentation.
#   bench/run.sh [build folder] [extra flags for the matching benchmark...]
#   VANTREL_BENCH_CPU=N   the core of the single-threaded benchmarks (default: the last one);
#                         the loading and whole-command benchmarks get it and the 3 below it
#   VANTREL_BENCH_SUITES  which programs to run (default: "matching series outputs pictures commands pk";
#                         commands: whole processes, bench/commands_bench.py; pk: model fits beside
#                         scipy's curve_fit, bench/pk_scipy_bench.py, which needs Debian's python3-scipy)
#   VANTREL_JOBS          build jobs
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
dir=${1:-build-bench}
shift || true
source scripts/configure.sh
vantrel_configure "$dir" >/dev/null # Release, benchmarks on
cmake --build "$dir" -j "$(vantrel_jobs)" --target vantrel_bench vantrel_series_bench vantrel_outputs_bench \
  vantrel_pictures_bench vantrel_pk_bench vantrel

suites=${VANTREL_BENCH_SUITES:-matching series outputs pictures commands pk}
cpu=${VANTREL_BENCH_CPU:-$(($(nproc) - 1))}
low=$((cpu >= 3 ? cpu - 3 : 0))
one=() four=()
if command -v taskset >/dev/null; then
  one=(taskset -c "$cpu")
  four=(taskset -c "$low-$cpu")
fi

commit=$(git rev-parse --short HEAD)
# Figures of uncommitted code must not pass for the commit's.
[ -z "$(git status --porcelain --untracked-files=no)" ] || commit="$commit-dirty"
stamp="$(date -u +%Y-%m-%d)-$commit"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Each program prints its own summary on the console and writes every run into JSON.
run() {
  local name=$1 pin=$2
  shift 2
  local -n cores=$pin
  echo "== $name (cores ${cores[2]:-any})"
  "${cores[@]}" "$@" --benchmark_out="$work/$name.json" --benchmark_out_format=json
}
for suite in $suites; do
  case $suite in
  matching)
    # Repetitions in random order, so that a drift of the machine falls on every case alike.
    run matching one "$dir/bench/vantrel_bench" --benchmark_repetitions=7 --benchmark_min_time=0.25 \
      --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true "$@"
    ;;
  series) run series four "$dir/bench/vantrel_series_bench" --benchmark_repetitions=3 \
    --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true ;;
  outputs) run outputs four "$dir/bench/vantrel_outputs_bench" ;;
  pictures) run pictures one "$dir/bench/vantrel_pictures_bench" ;;
  commands)
    echo "== commands (cores ${four[2]:-any})"
    "${four[@]}" /usr/bin/python3 bench/commands_bench.py "$dir/cli/vantrel" "$work/commands.json"
    ;;
  pk)
    # The same curves for both: written by the benchmark, fitted by scipy on the same core.
    /usr/bin/python3 -c "import scipy" 2>/dev/null ||
      { echo "bench/run.sh: the pk suite needs scipy (Debian's python3-scipy)" >&2; exit 1; }
    "$dir/bench/vantrel_pk_bench" --write-curves "$work/pk_curves.json"
    run pk one "$dir/bench/vantrel_pk_bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
    echo "== pk_scipy (cores ${one[2]:-any})"
    "${one[@]}" /usr/bin/python3 bench/pk_scipy_bench.py "$work/pk_curves.json" "$work/pk_scipy.json"
    ;;
  *)
    echo "bench/run.sh: unknown suite \"$suite\" (matching, series, outputs, pictures, commands, pk)" >&2
    exit 1
    ;;
  esac
done

mkdir -p bench/results
out="bench/results/$stamp"
python3 bench/summarize.py merge "$work" --date "$(date -u +%Y-%m-%dT%H:%M:%SZ)" --commit "$commit" \
  --one-core "$cpu" --four-cores "$low-$cpu" >"$out.json"
python3 bench/summarize.py report "$out.json" >"$out.md"
echo
cat "$out.md"
echo "written: $out.json, $out.md"
