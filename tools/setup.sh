#!/usr/bin/env bash
# Installs what travo needs (R packages from Debian when running as root with apt,
# otherwise from CRAN into the project library), then builds and installs travo
# into the project library .lib/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
lib="$root/.lib"
mkdir -p "$lib"
export R_LIBS="$lib${R_LIBS:+:$R_LIBS}"
export MAKEFLAGS="${MAKEFLAGS:--j2}"

pkgs="Rcpp RcppArmadillo testthat numDeriv statmod bench"
missing=$(Rscript --vanilla -e "p <- strsplit('$pkgs', ' ')[[1]]; cat(p[!vapply(p, requireNamespace, TRUE, quietly = TRUE)])")
if [ -n "$missing" ]; then
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    debs=""
    for p in $missing; do debs="$debs r-cran-$(echo "$p" | tr 'A-Z' 'a-z')"; done
    echo "installing from Debian:$debs"
    export DEBIAN_FRONTEND=noninteractive
    apt-get install -y -qq --no-install-recommends $debs >/dev/null 2>&1 ||
      { apt-get update -qq >/dev/null 2>&1 && apt-get install -y -qq --no-install-recommends $debs >/dev/null 2>&1; } || true
    missing=$(Rscript --vanilla -e "p <- strsplit('$pkgs', ' ')[[1]]; cat(p[!vapply(p, requireNamespace, TRUE, quietly = TRUE)])")
  fi
  if [ -n "$missing" ]; then
    echo "installing from CRAN into $lib: $missing"
    Rscript --vanilla -e "install.packages(strsplit('$missing', ' ')[[1]], lib = '$lib', repos = 'https://cloud.r-project.org', Ncpus = 2)"
  fi
fi

# Build from the sources as they stand: regenerate the registration file, then install.
Rscript --vanilla -e "Rcpp::compileAttributes('$root')" >/dev/null
R CMD INSTALL --no-docs --no-multiarch --library="$lib" "$root" >"$lib/install.log" 2>&1 ||
  { cat "$lib/install.log"; exit 1; }
grep -E "warning:" "$lib/install.log" || true
echo "travo installed into $lib"
