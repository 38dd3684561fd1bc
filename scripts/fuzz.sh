#!/usr/bin/env bash
# Runs every fuzz target (tests/fuzz/*_fuzz.cpp), side by side: as many at once
# as the machine has cores, and no more than its free memory holds at each
# target's memory limit.
#
#   scripts/fuzz.sh [SECONDS]   explore: builds the targets, then runs each for
#                               SECONDS (default 600) from a random seed (with
#                               fewer free slots than targets, the later ones
#                               start as the first end).
#                               Inputs that reach new code are kept under
#                               build/fuzz/found/TARGET/ for the next run; a
#                               crash is saved under build/fuzz/crashes/TARGET/
#                               and named at the end with the command that
#                               replays it. Fix what it finds and commit the
#                               input to tests/fuzz/corpus/TARGET/.
#   scripts/fuzz.sh --gate      what the test command runs on a built
#                               build/fuzz: each target over its committed
#                               corpus plus MORVA_FUZZ_RUNS new runs (default
#                               20000) from the fixed seed MORVA_FUZZ_SEED
#                               (default 1), in shards of at most 5,000 runs
#                               (shard i starts from seed + i), so the same
#                               commit always gets the same verdict.
#
# Every run is bounded: -rss_limit_mb=2048, -malloc_limit_mb=64 (the largest
# single allocation) and -timeout=20; a target may change them on a line of
# its source such as
#   // fuzz_options: -malloc_limit_mb=160
# (a target that allocates by what its input declares, up to a bound of the
# format, names that bound). Exit status 0 only when no target failed.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1

rss_limit_mb=2048
malloc_limit_mb=64
shard_runs=5000

mode=explore
seconds=600
case "${1:-}" in
  --gate) mode=gate ;;
  '') ;;
  *[!0-9]* | 0)
    echo "usage: scripts/fuzz.sh [SECONDS] | --gate" >&2
    exit 2
    ;;
  *) seconds=$1 ;;
esac

if [ "$mode" = explore ]; then
  scripts/install-deps.sh || exit 1
  cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVA_FUZZ=ON \
    -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 >/dev/null || exit 1
  cmake --build build/fuzz -j "${MORVA_JOBS:-$(nproc)}" --target morva_fuzzers || exit 1
fi

shopt -s nullglob
targets=()
for fuzzer in build/fuzz/*_fuzz; do
  [ -x "$fuzzer" ] && targets+=("$(basename "$fuzzer")")
done
if [ ${#targets[@]} -eq 0 ]; then
  echo "no fuzz targets under build/fuzz"
  exit 1
fi

# Parallel runs: the cores (or MORVA_JOBS), and the free memory at each run's
# RSS limit.
avail_mib=$(awk '/^MemAvailable:/ {print int($2 / 1024)}' /proc/meminfo)
slots=${MORVA_JOBS:-$(nproc)}
by_memory=$((avail_mib / rss_limit_mb))
[ "$by_memory" -lt "$slots" ] && slots=$by_memory
[ "$slots" -lt 1 ] && slots=1

target_options() {
  local source="tests/fuzz/$1.cpp"
  [ -f "$source" ] && sed -n 's|^// fuzz_options:[ ]*||p' "$source" | head -n 1
}

# One run of a target: NAME SEED RUNS SECONDS WORK ARTIFACTS LOG (RUNS or
# SECONDS 0: no such bound).
# New inputs go to WORK; the committed corpus is read, never written.
fuzz_one() {
  local name=$1 seed=$2 runs=$3 secs=$4 work=$5 artifacts=$6 log=$7
  local corpus="tests/fuzz/corpus/${name%_fuzz}"
  local dirs=("$work")
  [ -d "$corpus" ] && dirs+=("$corpus")
  local limits=(-seed="$seed" -max_len=65536 -rss_limit_mb="$rss_limit_mb" -malloc_limit_mb="$malloc_limit_mb"
    -timeout=20)
  [ "$runs" -gt 0 ] && limits+=(-runs="$runs")
  [ "$secs" -gt 0 ] && limits+=(-max_total_time="$secs")
  mkdir -p "$work" "$artifacts"
  # shellcheck disable=SC2046 # the options are words
  "${launch[@]}" "build/fuzz/$name" "${limits[@]}" "${repeatable[@]}" $(target_options "$name") \
    -artifact_prefix="$artifacts/" "${dirs[@]}" >"$log" 2>&1
}

# The gate's runs repeat themselves: no rereading of the output folder on a
# clock, and no address randomisation (libFuzzer keys the comparisons it
# learns from by code address, so the inputs it tries would follow the
# layout of each start).
launch=()
repeatable=()
if [ "$mode" = gate ]; then
  repeatable=(-reload=0)
  command -v setarch >/dev/null && launch=(setarch "$(uname -m)" -R)
fi

# Runs the queued jobs ("NAME SEED RUNS SECONDS WORK TAG" each), SLOTS at a
# time; a job's log and status land in BASE/log/TAG.log and TAG.status.
run_jobs() {
  local base=$1
  shift
  local running=0 job name seed runs secs work tag
  for job in "$@"; do
    read -r name seed runs secs work tag <<<"$job"
    if [ "$running" -ge "$slots" ]; then
      wait -n
      running=$((running - 1))
    fi
    (
      fuzz_one "$name" "$seed" "$runs" "$secs" "$work" "$base/crashes/$name" "$base/log/$tag.log"
      echo $? >"$base/log/$tag.status"
    ) &
    running=$((running + 1))
  done
  wait
}

# Prints one line per target; returns non-zero when any of its jobs failed.
report() {
  local base=$1 failed=0 name status log bad
  for name in "${targets[@]}"; do
    bad=()
    for status in "$base/log/$name".*.status; do
      [ "$(cat "$status")" = 0 ] || bad+=("${status%.status}.log")
    done
    if [ ${#bad[@]} -eq 0 ]; then
      echo "fuzz $name: passed"
      continue
    fi
    failed=1
    echo "fuzz $name: FAILED"
    for log in "${bad[@]}"; do
      echo "---- $log"
      tail -n 40 "$log"
    done
  done
  local crashes=("$base"/crashes/*/*)
  if [ ${#crashes[@]} -gt 0 ]; then
    echo "inputs that failed (replay with build/fuzz/TARGET FILE):"
    printf '  %s\n' "${crashes[@]}"
  fi
  return "$failed"
}

if [ "$mode" = gate ]; then
  runs=${MORVA_FUZZ_RUNS:-20000}
  seed=${MORVA_FUZZ_SEED:-1}
  base=build/fuzz/gate
  rm -rf "$base"
  mkdir -p "$base/log"
  jobs=()
  for name in "${targets[@]}"; do
    left=$runs shard=0
    while [ "$left" -gt 0 ] || [ "$shard" -eq 0 ]; do
      n=$((left < shard_runs ? left : shard_runs))
      # A shard of 0 new runs still replays the corpus once (-runs=0 would not).
      [ "$n" -eq 0 ] && n=1
      jobs+=("$name $((seed + shard)) $n 0 $base/work/$name.$shard $name.$shard")
      left=$((left - n))
      shard=$((shard + 1))
    done
  done
  echo "fuzz: ${#targets[@]} targets, the committed corpus and $runs runs each from seed $seed, $slots at a time"
  run_jobs "$base" "${jobs[@]}"
  report "$base"
  exit $?
fi

base=build/fuzz
rm -rf "$base/log"
mkdir -p "$base/log"
jobs=()
for name in "${targets[@]}"; do
  # Seed 0: libFuzzer draws one. Finds are kept for the next exploration.
  jobs+=("$name 0 0 $seconds $base/found/$name $name.0")
done
echo "fuzz: ${#targets[@]} targets for ${seconds}s each from random seeds, $slots at a time"
run_jobs "$base" "${jobs[@]}"
report "$base"
