#!/usr/bin/env bash
# Address and undefined-behaviour sanitizer run of travo.
#
#   bash tools/sanitize.sh [fuzz_calls]      (default 3000 fuzzed calls)
#
# 1. Installs travo built with -fsanitize=address,undefined into a temporary library
#    (R itself is not rebuilt: the ASan runtime is preloaded into R instead).
# 2. Runs the whole test suite under it, then a fuzz run (tools/fuzz.R) whose child
#    processes inherit the preloaded runtime.
# 3. Builds and runs the standalone thread tests under ThreadSanitizer
#    (tests/cpp/run.sh).
# Fails on any "ERROR: AddressSanitizer", "runtime error:" (UBSan) or ThreadSanitizer
# report, on a failed test and on any crash, hang or out-of-bounds access of the fuzzer.
# Leak detection is off: R keeps memory on purpose until exit.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
calls="${1:-3000}"
start=$(date +%s)
work=$(mktemp -d "${TMPDIR:-/tmp}/travo-sanitize.XXXXXX")
lib="$work/lib"; mkdir -p "$lib"
export R_LIBS="$lib:$root/.lib${R_LIBS:+:$R_LIBS}"

# Dependencies (Rcpp, testthat, ...) as the normal set-up installs them, without
# building travo itself there.
if ! Rscript --vanilla -e 'quit(status = !all(vapply(c("Rcpp", "RcppArmadillo", "testthat", "statmod", "numDeriv"), requireNamespace, TRUE, quietly = TRUE)))'; then
  bash "$root/tools/setup.sh"
fi

san="-fsanitize=address,undefined -fno-omit-frame-pointer"
cat >"$work/Makevars" <<MK
CXX = g++ $san
CXX11 = g++ $san
CXX14 = g++ $san
CXX17 = g++ $san
CXXFLAGS = -g -O1
CXX11FLAGS = -g -O1
CXX14FLAGS = -g -O1
CXX17FLAGS = -g -O1
MK
# Build from a copy so that the objects of the normal build are neither reused nor
# overwritten.
mkdir -p "$work/src"
tar -C "$root" --exclude=.git --exclude=.lib --exclude='src/*.o' --exclude='src/*.so' \
  --exclude=tests/cpp/build -cf - . | tar -C "$work/src" -xf -
Rscript --vanilla -e "Rcpp::compileAttributes('$work/src')" >/dev/null
echo "== building travo with $san"
if ! R_MAKEVARS_USER="$work/Makevars" MAKEFLAGS="${MAKEFLAGS:--j2}" \
    R CMD INSTALL --no-docs --no-multiarch --no-test-load --library="$lib" "$work/src" \
    >"$work/install.log" 2>&1; then
  cat "$work/install.log"; exit 1
fi

asan_lib=$(gcc -print-file-name=libasan.so)
export LD_PRELOAD="$asan_lib"
# allocator_may_return_null + max_allocation_size_mb: a huge request fails as an R
# error ("cannot allocate") instead of taking the machine's memory.
export ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1:max_allocation_size_mb=3000:abort_on_error=0"
export UBSAN_OPTIONS="print_stacktrace=1"
status=0

echo "== test suite under ASan/UBSan"
t0=$(date +%s)
if ! Rscript --vanilla "$root/tools/test.R" >"$work/tests.log" 2>&1; then
  echo "test suite FAILED"; status=1
fi
tail -n 1 "$work/tests.log"
echo "   ($(( $(date +%s) - t0 )) s, log $work/tests.log)"

echo "== fuzz run under ASan/UBSan ($calls calls)"
t0=$(date +%s)
if ! Rscript --vanilla "$root/tools/fuzz.R" --calls "$calls" --seed 7 --mem-mb 0 \
    --out "$work/fuzz" --quiet; then
  echo "fuzz run FAILED"; status=1
fi
head -n 1 "$work/fuzz/fuzz-report.txt" || true
echo "   ($(( $(date +%s) - t0 )) s, report $work/fuzz/fuzz-report.txt)"
unset LD_PRELOAD

reports=$(grep -lE "ERROR: AddressSanitizer|runtime error:" "$work/tests.log" "$work"/fuzz/*.stderr 2>/dev/null || true)
if [ -n "$reports" ]; then
  echo "sanitizer reports in:"; echo "$reports"
  for f in $reports; do grep -nE -A12 "ERROR: AddressSanitizer|runtime error:" "$f" | head -n 60; done
  status=1
fi

echo "== standalone thread tests (ThreadSanitizer; ASan/UBSan with OpenMP)"
bash "$root/tests/cpp/run.sh" || status=1

echo "sanitize.sh: $([ $status = 0 ] && echo clean || echo FAILED) in $(( $(date +%s) - start )) s (work dir $work)"
exit $status
