#!/usr/bin/env bash
# Address and undefined-behaviour sanitizer run of travo.
#
#   bash tools/sanitize.sh [fuzz_calls]      (default 3000 fuzzed calls)
#
# 1. Installs travo built with -fsanitize=address,undefined into a temporary library
#    (R itself is not rebuilt: the ASan runtime is preloaded into R instead).
# 2. Runs the whole test suite under it, then a fuzz run (tools/fuzz.R) whose child
#    processes inherit the preloaded runtime.
# 3. Installs travo built with -fsanitize=thread into a second temporary library and
#    runs the thread-count comparisons of the std::thread routines (tools/threads.R)
#    under ThreadSanitizer inside R.
# 4. Builds and runs the standalone thread tests (tests/cpp/run.sh).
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
export TRAVO_KEEP_DEBUG=1   # keep line information for the sanitizers' stack traces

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

# A request too large for the sanitizer's allocator stops the process (ASan cannot
# make operator new throw std::bad_alloc); in a normal build it is an R error, so
# those stops are not sanitizer reports.
reports=$(grep -E "ERROR: AddressSanitizer|runtime error:" "$work/tests.log" "$work"/fuzz/*.stderr 2>/dev/null |
  grep -vE "allocator is out of memory|requested allocation size" | cut -d: -f1 | sort -u || true)
if [ -n "$reports" ]; then
  echo "sanitizer reports in:"; echo "$reports"
  for f in $reports; do grep -nE -A12 "ERROR: AddressSanitizer|runtime error:" "$f" | head -n 60; done
  status=1
fi

echo "== threaded routines under ThreadSanitizer, inside R"
# ThreadSanitizer works inside R when the R binary itself is started with the TSan
# runtime preloaded (not through the R or Rscript shell scripts, whose helper
# programs would inherit the preload) and with address-space randomisation off.
# The OpenMP evaluators are left out: the compiler's OpenMP runtime is not
# instrumented, so its barriers and joins would be reported as races; the
# standalone tests below check their block pattern.
t0=$(date +%s)
cat >"$work/Makevars-tsan" <<MK
CXX = g++ -fsanitize=thread
CXX11 = g++ -fsanitize=thread
CXX14 = g++ -fsanitize=thread
CXX17 = g++ -fsanitize=thread
CXXFLAGS = -g -O1
CXX11FLAGS = -g -O1
CXX14FLAGS = -g -O1
CXX17FLAGS = -g -O1
MK
mkdir -p "$work/tsanlib"
rm -f "$work"/src/src/*.o "$work"/src/src/*.so
if ! R_MAKEVARS_USER="$work/Makevars-tsan" MAKEFLAGS="${MAKEFLAGS:--j2}" \
    R CMD INSTALL --no-docs --no-multiarch --no-test-load --library="$work/tsanlib" "$work/src" \
    >"$work/install-tsan.log" 2>&1; then
  cat "$work/install-tsan.log"; exit 1
fi
rhome=$(R RHOME)
rdirs=$(Rscript --vanilla -e 'cat(R.home("share"), R.home("include"), R.home("doc"))')
read -r rshare rinclude rdoc <<<"$rdirs"
rld=$(set +u; export R_HOME="$rhome"; . "$rhome/etc/ldpaths"; echo "${LD_LIBRARY_PATH:-}")
if ! timeout 1200 setarch "$(uname -m)" -R env R_HOME="$rhome" R_SHARE_DIR="$rshare" \
    R_INCLUDE_DIR="$rinclude" R_DOC_DIR="$rdoc" LD_LIBRARY_PATH="$rld" \
    R_LIBS="$work/tsanlib:$root/.lib" LD_PRELOAD="$(gcc -print-file-name=libtsan.so)" \
    TSAN_OPTIONS="halt_on_error=0 exitcode=66" \
    "$rhome/bin/exec/R" --vanilla --no-echo -f "$root/tools/threads.R" --args 40 --no-openmp \
    >"$work/tsan-routines.log" 2>&1; then
  echo "thread comparison under ThreadSanitizer FAILED"; status=1
fi
grep -E "routines compared" "$work/tsan-routines.log" || true
if grep -q "WARNING: ThreadSanitizer" "$work/tsan-routines.log"; then
  echo "ThreadSanitizer reports (log $work/tsan-routines.log):"
  grep -A25 "WARNING: ThreadSanitizer" "$work/tsan-routines.log" | head -n 80
  status=1
fi
echo "   ($(( $(date +%s) - t0 )) s, log $work/tsan-routines.log)"

echo "== standalone thread tests (ThreadSanitizer; ASan/UBSan with OpenMP)"
bash "$root/tests/cpp/run.sh" || status=1

echo "sanitize.sh: $([ $status = 0 ] && echo clean || echo FAILED) in $(( $(date +%s) - start )) s (work dir $work)"
exit $status
