#!/usr/bin/env bash
# The test suite under valgrind memcheck.
#
#   bash tools/valgrind.sh [filter]
#
# Runs the installed travo (tools/setup.sh builds it into .lib) in an R whose
# process runs under valgrind; [filter] selects test files by name as in
# tools/test.R.  The fuzz tests are left out: their calls run in child processes,
# which valgrind does not follow (the sanitizer run, tools/sanitize.sh, covers them).
# Fails on any memcheck error ("ERROR SUMMARY" other than 0 errors) or failed test.
# About 20 times slower than a plain run.  For file and line numbers in memcheck's
# stack traces install with the debugging sections kept first:
#   TRAVO_KEEP_DEBUG=1 bash tools/setup.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
filter="${1:-}"
start=$(date +%s)
export R_LIBS="$root/.lib${R_LIBS:+:$R_LIBS}"
Rscript --vanilla -e 'invisible(find.package("travo"))' >/dev/null 2>&1 || bash "$root/tools/setup.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/travo-valgrind.XXXXXX")
cat >"$work/run.R" <<RS
suppressPackageStartupMessages(library(testthat))
library(travo)
filter <- "$filter"
files <- list.files("$root/tests/testthat", "^test-.*[.]R\$")
files <- files[!grepl("fuzz", files)]
if (nzchar(filter)) files <- files[grepl(filter, files)]
res <- testthat::test_dir("$root/tests/testthat", package = "travo", load_package = "installed",
                          filter = paste0("^(", paste(sub("^test-(.*)[.]R\$", "\\\\1", files), collapse = "|"), ")\$"),
                          reporter = testthat::SummaryReporter\$new(show_praise = FALSE),
                          stop_on_failure = FALSE)
df <- as.data.frame(res)
cat(sprintf("%d passed, %d failed\n", sum(df\$passed), sum(df\$failed) + sum(df\$error)))
quit(status = if (sum(df\$failed) + sum(df\$error) > 0) 1 else 0)
RS
status=0
R -d "valgrind --tool=memcheck --error-exitcode=101 --track-origins=yes --log-file=$work/valgrind.log" \
  --vanilla --no-echo -f "$work/run.R" >"$work/tests.log" 2>&1 || status=$?
tail -n 1 "$work/tests.log"
summary=$(grep "ERROR SUMMARY" "$work/valgrind.log" | tail -n 1 || true)
echo "valgrind: ${summary#==*== }"
if [ "$status" = 101 ] || ! grep -q "ERROR SUMMARY: 0 errors" "$work/valgrind.log"; then
  echo "memcheck errors (log $work/valgrind.log):"
  grep -E -A20 "Invalid (read|write)|uninitialised|Mismatched|Invalid free" "$work/valgrind.log" | head -n 80
  status=1
elif [ "$status" != 0 ]; then
  echo "test failures (log $work/tests.log)"; tail -n 30 "$work/tests.log"
fi
echo "valgrind.sh: $([ "$status" = 0 ] && echo clean || echo FAILED) in $(( $(date +%s) - start )) s (logs in $work)"
exit "$status"
