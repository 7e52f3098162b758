#!/usr/bin/env bash
# Builds the package with AddressSanitizer and UndefinedBehaviorSanitizer into
# a private library and runs the whole test suite against it.
#
# Fails on any sanitizer report (memory error, undefined behaviour) and on any
# leak whose allocation stack runs through the package's shared library.
# R itself is not built with the sanitizers and does not free everything at
# exit, so leaks without a package frame are R's and are only counted.
#
# Usage, from anywhere:  tools/sanitize.sh
# ZELBRANT_HOSTILE_N > 0 also runs that many hostile calls per exported
# function (tools/hostile.R) under the sanitizers; ZELBRANT_HOSTILE_HUGE=1
# adds its objects of 2^36 cells. ZELBRANT_TIME_SCALE (default 4) stretches
# the time limits of both runs.
# Where the sanitizer runtime cannot be had the run is skipped, except under
# CI (the variable CI set), where that is a failure.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

tool=sanitize
. tools/memcheck-common.sh
make_work

cxx=$(R CMD config CXX17)
[ -n "$cxx" ] || cxx=$(R CMD config CXX)
cxx_bin=${cxx%% *}
san="-fsanitize=address,undefined,float-cast-overflow"

# A compiler that can build and run a sanitized program; else install the
# runtime. libasan and libubsan come with the compiler's support library,
# named after the compiler's major version, whichever soname it ships.
probe() {
  printf 'int main() { return 0; }\n' > "$work/probe.cpp"
  $cxx $san -o "$work/probe" "$work/probe.cpp" >/dev/null 2>&1 && "$work/probe"
}
if ! probe; then
  major=$($cxx_bin -dumpversion 2>/dev/null | cut -d. -f1)
  echo "sanitize: $cxx cannot link $san; installing the sanitizer runtime" >&2
  apt_install "libgcc-${major}-dev" || true
  probe || skip "$cxx cannot build with $san and the runtime could not be installed"
fi

runtime() {
  local f
  f=$($cxx_bin -print-file-name="$1")
  [ -e "$f" ] && readlink -f "$f"
}
asan=$(runtime libasan.so) || skip "no libasan.so found for $cxx_bin"
ubsan=$(runtime libubsan.so) || ubsan=""

# Sanitizer flags go to the package build only, through a private Makevars.
flags="-g -O1 -fno-omit-frame-pointer $san -fno-sanitize-recover=all"
cat > "$work/Makevars" <<EOF
CFLAGS = $flags
CXXFLAGS = $flags
CXX11FLAGS = $flags
CXX14FLAGS = $flags
CXX17FLAGS = $flags
LDFLAGS = $san
EOF

# The test load runs in a process without the preloaded runtime: skip it.
R_MAKEVARS_USER="$work/Makevars" install_copy --no-test-load
grep -q -- "-fsanitize=address" "$work/install.log" ||
  { cat "$work/install.log" >&2; echo "sanitize: flags did not reach the compiler" >&2; exit 1; }

# Memory errors and undefined behaviour abort at once (abort_on_error);
# exitcode=0 keeps the leak report from ending the run, so that leaks can be
# sorted below into the package's and R's own. Allocations beyond 16 GB (the
# hostile inputs' objects of 2^36 cells) return NULL, which R turns into an
# ordinary error.
log="$work/logs/san"
common="halt_on_error=1:abort_on_error=1:print_stacktrace=1:log_path=$log"
export ASAN_OPTIONS="$common:detect_leaks=1:exitcode=0:allocator_may_return_null=1:max_allocation_size_mb=16384:detect_odr_violation=0:fast_unwind_on_malloc=0:malloc_context_size=30"
export UBSAN_OPTIONS="$common:print_summary=1"
export R_C_BOUNDS_CHECK=yes
export ZELBRANT_TIME_SCALE="${ZELBRANT_TIME_SCALE:-4}"

echo "sanitize: running the test suite with $(basename "$asan")${ubsan:+ and $(basename "$ubsan")}"
start=$(date +%s)
status=0
# A run past the limit (status 124) has hung.
LD_PRELOAD="$asan${ubsan:+ $ubsan}" R_LIBS="$work/lib${R_LIBS:+:$R_LIBS}" \
  timeout "${ZELBRANT_SANITIZE_LIMIT:-3600}" Rscript tools/run-tests.R || status=$?
echo "sanitize: test suite took $(( $(date +%s) - start )) s, exit status $status"
hostile_n="${ZELBRANT_HOSTILE_N:-0}"
if [ "$hostile_n" -gt 0 ]; then
  start=$(date +%s)
  LD_PRELOAD="$asan${ubsan:+ $ubsan}" R_LIBS="$work/lib${R_LIBS:+:$R_LIBS}" \
    timeout "${ZELBRANT_SANITIZE_LIMIT:-3600}" Rscript tools/hostile.R || status=$?
  echo "sanitize: $hostile_n hostile calls per function took $(( $(date +%s) - start )) s, exit status $status"
fi

shopt -s nullglob
logs=("$log".*)
fail=0
for f in "${logs[@]}"; do
  if grep -qE 'ERROR: AddressSanitizer|runtime error:|SUMMARY: UndefinedBehaviorSanitizer' "$f"; then
    echo "sanitize: sanitizer report in $(basename "$f"):" >&2
    cat "$f" >&2
    fail=1
  fi
done
sort_leaks '^(Direct|Indirect) leak' '^$' "leaks allocated by the package" "${logs[@]}" || fail=1
echo "sanitize: $leaks_mine leak record(s) from the package; $((leaks_all - leaks_mine)) from R and the tools it runs, not counted"

verdict "$status" "$fail" "the test suite or the hostile run failed"
