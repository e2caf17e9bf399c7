#!/usr/bin/env bash
# Usage: bash tools/run.sh main | test
# Sets everything up (tools/setup.sh), then runs the main job or the test suite.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/tools/setup.sh"
export R_LIBS="$root/.lib${R_LIBS:+:$R_LIBS}"
case "${1:-}" in
  main) exec Rscript --vanilla "$root/tools/main.R" ;;
  test) exec Rscript --vanilla "$root/tools/test.R" ;;
  *) echo "usage: bash tools/run.sh main|test" >&2; exit 2 ;;
esac
