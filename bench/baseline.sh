#!/bin/sh
# Builds the package as it was at commit REV (from git history) into a
# library of its own, for the benchmarks' comparisons with an earlier build,
# and prints the setting that names it:
#
#   eval "$(bench/baseline.sh HEAD~3)"     # sets ZELBRANT_BASELINE_LIB
#   Rscript bench/allocation.R
#
# Usage: bench/baseline.sh REV [LIB]  (LIB: where to install; a new
# temporary folder by default)
set -eu
[ $# -ge 1 ] || { echo "usage: bench/baseline.sh REV [LIB]" >&2; exit 2; }
rev=$1
root=$(cd "$(dirname "$0")/.." && pwd)
lib=${2:-$(mktemp -d)}
src=$(mktemp -d)
trap 'rm -rf "$src"' EXIT
git -C "$root" archive "$rev" | tar -x -C "$src"
mkdir -p "$lib"
R CMD INSTALL -l "$lib" "$src" > "$src/install.log" 2>&1 || {
  tail -n 30 "$src/install.log" >&2; echo "baseline: the build of $rev failed" >&2; exit 1; }
echo "export ZELBRANT_BASELINE_LIB=$lib"
