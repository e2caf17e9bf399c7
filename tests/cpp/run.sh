#!/usr/bin/env bash
# Builds and runs the standalone thread tests and the inline exp and erfc checks (no R involved):
#   1. under ThreadSanitizer (std::thread team in place of the OpenMP team),
#   2. under AddressSanitizer + UndefinedBehaviorSanitizer with the real OpenMP team.
# Any sanitizer report or failed check makes the script exit non-zero.
# Usage: bash tests/cpp/run.sh [tsan|asan|all]   (default all)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build="$here/build"
mkdir -p "$build"
what="${1:-all}"
CXX="${CXX:-g++}"
common=(-std=c++17 -g -O1 -fno-omit-frame-pointer -Wall -Wextra -pthread -I "$here/../../src")
status=0

run() {  # name, binary, env...
  local name=$1 bin=$2; shift 2
  local log="$build/$name.log"
  if env "$@" "$bin" >"$log" 2>&1 && ! grep -qE "WARNING: ThreadSanitizer|ERROR: AddressSanitizer|runtime error:" "$log"; then
    echo "$name: ok ($(tail -n 1 "$log"))"
  else
    echo "$name: FAILED (log $log)"; sed -n '1,60p' "$log"; status=1
  fi
}

for src in "$here"/threads_test.cpp "$here"/runner_blocks.cpp "$here"/exp_inline_test.cpp \
  "$here"/erfc_inline_test.cpp "$here"/kronrod_test.cpp; do
  [ -f "$src" ] || continue
  base=$(basename "$src" .cpp)
  if [ "$what" = all ] || [ "$what" = tsan ]; then
    "$CXX" "${common[@]}" -fsanitize=thread "$src" -o "$build/$base-tsan"
    run "$base (ThreadSanitizer)" "$build/$base-tsan" TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1"
  fi
  if [ "$what" = all ] || [ "$what" = asan ]; then
    "$CXX" "${common[@]}" -fopenmp -DTRAVO_TEST_OPENMP -fsanitize=address,undefined \
      -fno-sanitize-recover=undefined "$src" -o "$build/$base-asan"
    run "$base (ASan+UBSan, OpenMP)" "$build/$base-asan" ASAN_OPTIONS="detect_leaks=1" OMP_NUM_THREADS=4
  fi
done
exit $status
