# Shared steps of the callgrind scripts (tools/profile*.sh, bench/*_callgrind.sh,
# bench/profile.R): a scratch directory with the marker library built from
# tools/callgrind_mark.c, and R run under callgrind so that every call of
# travo_mark starts a new dump.  Dumps <tag>.out.1, .2, ... land in the scratch
# directory: the first holds start-up and warm-up, then they alternate between
# inside and between the regions (tools/callgrind.R reads them).
#
# Sourced:   . tools/callgrind.sh; cg_setup travo-profile; cg_run cg script.R [lib];
#            cg_report ARGS <<'RS' (R code reading the dumps) RS
#            (the profiled script sources $cg_work/mark.R for mark())
# Executed:  bash tools/callgrind.sh mark DIR
#            bash tools/callgrind.sh run DIR TAG SCRIPT [LIB]
# KEEP_CG=1 keeps the scratch directory (its path is printed at exit);
# TRAVO_PROFILE_KEEP=DIR copies the dumps into DIR.
cg_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# cg_mark_lib DIR: DIR/mark.so, holding travo_mark and the bare-call floors, and
# DIR/mark.R, which loads it and defines mark() for the profiled script to source
cg_mark_lib() {
  cp "$cg_root/tools/callgrind_mark.c" "$1/mark.c"
  (cd "$1" && R CMD SHLIB -o mark.so mark.c >/dev/null)
  printf 'dyn.load("%s/mark.so")\nmark <- function() invisible(.C("travo_mark"))\n' "$1" >"$1/mark.R"
}

# cg_worktree_lib: the worktree's .lib first in R_LIBS, travo built into it if missing
cg_worktree_lib() {
  export R_LIBS="$cg_root/.lib${R_LIBS:+:$R_LIBS}"
  Rscript --vanilla -e 'invisible(find.package("travo"))' >/dev/null 2>&1 || bash "$cg_root/tools/setup.sh"
}

cg_cleanup() {
  if [ -n "${TRAVO_PROFILE_KEEP:-}" ]; then cp "$cg_work"/*.out.* "$TRAVO_PROFILE_KEEP"/; fi
  if [ -n "${KEEP_CG:-}" ]; then echo "callgrind output: $cg_work"; else rm -rf "$cg_work"; fi
}

# cg_setup NAME: the scratch directory $cg_work (removed at exit) with mark.so
cg_setup() {
  command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 1; }
  cg_work=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")
  trap cg_cleanup EXIT
  cg_mark_lib "$cg_work"
}

# cg_run TAG SCRIPT [LIB]: R -f SCRIPT under callgrind in $cg_work, dumps
# $cg_work/TAG.out.<i>, with LIB (if given) first in R_LIBS; prints R's log and
# fails if R fails.  The JIT is off: it would byte-compile a small closure of the
# script at its second call, the first measured one after a warm-up call, and
# count the compiler (and its loading) in that region.  The package's own
# functions are byte-compiled when it is installed.
cg_run() {
  local tag=$1 script=$2 lib=${3:-}
  (
    cd "$cg_work"
    export R_ENABLE_JIT=0
    if [ -n "$lib" ]; then export R_LIBS="$lib${R_LIBS:+:$R_LIBS}"; fi
    R -d "valgrind --tool=callgrind --dump-before=travo_mark --callgrind-out-file=$cg_work/$tag.out" \
      --vanilla --no-echo -f "$script" >"$cg_work/$tag.log" 2>&1
  ) || { cat "$cg_work/$tag.log"; exit 1; }
}

# cg_report [ARG ...] <<'RS' ... RS: runs the R code read from standard input with
# tools/callgrind.R sourced, work the scratch directory and args the ARGs
cg_report() {
  { printf 'source("%s/tools/callgrind.R")\nwork <- "%s"\nargs <- commandArgs(trailingOnly = TRUE)\n' \
      "$cg_root" "$cg_work"; cat; } | Rscript --vanilla - "$@"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -euo pipefail
  case "${1:-}" in
    mark) cg_mark_lib "$2" ;;
    run) cg_work=$2; shift 2; cg_run "$@" ;;
    *) echo "usage: bash tools/callgrind.sh mark DIR | run DIR TAG SCRIPT [LIB]" >&2; exit 2 ;;
  esac
fi
