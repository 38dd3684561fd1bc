#!/usr/bin/env bash
# The test command: installs what is missing, builds the sanitized test build,
# the release build and the fuzz targets, runs every fuzz target over its
# committed corpus plus a fixed number of new runs from a fixed seed
# (scripts/fuzz.sh --gate), then runs every test. Every stage runs even when
# one before it failed (a stage whose build failed runs what did build); the
# end is one verdict line per stage with its time. Exit status 0 only when
# every stage passed.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
root=$(pwd)
# MORVA_JOBS caps the parallel builds, fuzz runs and tests (a shared machine).
jobs=${MORVA_JOBS:-$(nproc)}

scripts/install-deps.sh || exit 1

# The three builds and the test run need a few GiB; say so plainly before a
# compiler fails halfway with "No space left on device".
for dir in "$root" "${TMPDIR:-/tmp}"; do
  free_mib=$(df -Pm "$dir" | awk 'NR==2 {print $4}')
  if [ -n "$free_mib" ] && [ "$free_mib" -lt 6144 ]; then
    echo "warning: only ${free_mib} MiB free under $dir; a full test run needs about 6 GiB"
  fi
done

verdicts=()
failed=0
started=$SECONDS

# stage NAME COMMAND...: runs the command and keeps its verdict and time.
stage() {
  local name=$1 begin=$SECONDS verdict
  shift
  echo "== $name"
  if "$@"; then verdict=passed; else verdict=FAILED failed=$((failed + 1)); fi
  local took=$((SECONDS - begin))
  verdicts+=("$(printf '%-14s %-6s %3dm%02ds' "$name" "$verdict" $((took / 60)) $((took % 60)))")
  echo "== $name: $verdict"
}

# Builds keep going past a failed step (-k 0), so the stages after them run
# whatever did build.
build_test() {
  cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVA_SANITIZE=ON -DMORVA_BENCH=OFF \
    >/dev/null && cmake --build build/test -j "$jobs" -- -k 0
}
build_release() {
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DMORVA_TESTS=OFF >/dev/null &&
    cmake --build build/release -j "$jobs" -- -k 0
}
build_fuzz() {
  cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVA_FUZZ=ON \
    -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 >/dev/null &&
    cmake --build build/fuzz -j "$jobs" --target morva_fuzzers -- -k 0
}
run_tests() {
  rm -f build/test/ctest.log
  [ -f build/test/CTestTestfile.cmake ] || { echo "no test build to run"; return 1; }
  export MORVA_RELEASE_DIR="$root/build/release"
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
  ctest --test-dir build/test -j "$jobs" --output-on-failure --timeout 900 "$@" 2>&1 | tee build/test/ctest.log
  return "${PIPESTATUS[0]}"
}

stage "build test" build_test
stage "build release" build_release
stage "build fuzz" build_fuzz
stage "fuzz" scripts/fuzz.sh --gate
stage "tests" run_tests "$@"

echo
echo "== verdicts"
printf '%s\n' "${verdicts[@]}"
total=$((SECONDS - started))
printf 'total %dm%02ds, %d of %d stages passed\n' $((total / 60)) $((total % 60)) $((${#verdicts[@]} - failed)) \
  ${#verdicts[@]}
# The closing line counts the tests, from ctest's own summary.
summary=$(sed -n 's/^[0-9]*% tests passed, \([0-9]*\) tests\{0,1\} failed out of \([0-9]*\)$/\1 \2/p' \
  build/test/ctest.log 2>/dev/null | tail -n 1)
if [ -n "$summary" ]; then
  read -r tests_failed tests_total <<<"$summary"
  echo "tests: $((tests_total - tests_failed)) passed, $tests_failed failed"
fi
[ "$failed" -eq 0 ]
