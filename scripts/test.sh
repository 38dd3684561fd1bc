#!/usr/bin/env bash
# The test command: installs what is missing, builds the sanitized test build and
# the release build, runs each fuzz target for a bounded number of runs, then
# runs every test. Exit status 0 only when everything passed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)

scripts/install-deps.sh

# The three builds and the test run need a few GiB; say so plainly before a
# compiler fails halfway with "No space left on device".
for dir in "$root" "${TMPDIR:-/tmp}"; do
  free_mib=$(df -Pm "$dir" | awk 'NR==2 {print $4}')
  if [ -n "$free_mib" ] && [ "$free_mib" -lt 6144 ]; then
    echo "warning: only ${free_mib} MiB free under $dir; a full test run needs about 6 GiB"
  fi
done

echo "== configure and build: test (ASan+UBSan)"
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVA_SANITIZE=ON -DMORVA_BENCH=OFF >/dev/null
cmake --build build/test -j "$jobs"

echo "== configure and build: release"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DMORVA_TESTS=OFF >/dev/null
cmake --build build/release -j "$jobs"

echo "== configure and build: fuzz targets"
cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVA_FUZZ=ON \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 >/dev/null
cmake --build build/fuzz -j "$jobs" --target morva_fuzzers

fuzz_runs=${MORVA_FUZZ_RUNS:-20000}
shopt -s nullglob
for fuzzer in build/fuzz/*_fuzz; do
  name=$(basename "$fuzzer")
  corpus="tests/fuzz/corpus/${name%_fuzz}"
  work=$(mktemp -d)
  [ -d "$corpus" ] && cp -r "$corpus"/. "$work"/
  echo "== fuzz $name ($fuzz_runs runs)"
  if ! "$fuzzer" -runs="$fuzz_runs" -max_len=65536 -rss_limit_mb=2048 -timeout=20 "$work" >"$work.log" 2>&1; then
    tail -n 60 "$work.log"
    echo "fuzz target $name failed"
    exit 1
  fi
  rm -rf "$work" "$work.log"
done

echo "== tests"
export MORVA_RELEASE_DIR="$root/build/release"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir build/test -j "$jobs" --output-on-failure --timeout 900 "$@"
