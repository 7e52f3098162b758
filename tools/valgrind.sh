#!/usr/bin/env bash
# Runs the whole test suite under valgrind's memcheck (`R -d valgrind`)
# against a private build of the package.
#
# Fails on any memcheck error (invalid read or write, use of uninitialised
# values, bad free) in any R process of the run, and on any "definitely lost"
# block whose allocation stack runs through the package. Leaks without a
# package frame belong to R and are only counted.
#
# Usage, from anywhere:  tools/valgrind.sh
# ZELBRANT_HOSTILE_N > 0 also runs that many hostile calls per exported
# function (tools/hostile.R) under memcheck, beside the test files;
# ZELBRANT_HOSTILE_HUGE=1 adds its objects of 2^36 cells. Memcheck runs R
# some 20 to 50 times slower: ZELBRANT_TIME_SCALE (default 30) stretches the
# time limits of both runs. Uninitialised values are reported without
# their origin, which would cost half as much time again;
# ZELBRANT_VALGRIND_ORIGINS=yes tracks where they came from, for the run
# that must find one.
# Where valgrind cannot be had the run is skipped, except under CI (the
# variable CI set), where that is a failure.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

tool=valgrind
. tools/memcheck-common.sh

if ! command -v valgrind >/dev/null; then
  echo "valgrind: not found; installing it" >&2
  apt_install valgrind || true
  command -v valgrind >/dev/null || skip "valgrind is not installed and could not be installed"
fi

make_work
install_copy

# Leaks are sorted below, so they do not count as errors here. Full source
# paths tell the package's frames from R's.
vg="valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite"
vg="$vg --errors-for-leak-kinds=none --error-exitcode=42 --track-origins=${ZELBRANT_VALGRIND_ORIGINS:-no}"
vg="$vg --fullpath-after= --num-callers=30 --log-file=$work/logs/vg.%p.log"

hostile_n="${ZELBRANT_HOSTILE_N:-0}"
# The hostile run's forked children write memcheck logs of their own (%p),
# read below like the others. Its watchdog waits 5 minutes, well inside the
# limit per file below.
export ZELBRANT_TIME_SCALE="${ZELBRANT_TIME_SCALE:-30}"
export ZELBRANT_HOSTILE_STALL="${ZELBRANT_HOSTILE_STALL:-300}"
export R_C_BOUNDS_CHECK=yes

# One memcheck process per test file, several at a time: memcheck runs on
# one core, and the whole suite in one process would take the longest file's
# time many times over. Largest files first, so that they do not come last.
jobs="${ZELBRANT_VALGRIND_JOBS:-$(nproc 2>/dev/null || echo 2)}"
[ "$jobs" -gt 4 ] && jobs=4
cat > "$work/run-file.R" <<'EOF2'
f <- commandArgs(TRUE)[1L]
res <- testthat::test_file(f, package = "Zelbrant", load_package = "installed",
                           reporter = testthat::SummaryReporter$new(show_praise = FALSE),
                           stop_on_failure = FALSE)
df <- as.data.frame(res)
failed <- sum(df$failed) + sum(df$error)
cat(sprintf("\n%s: %d passed, %d failed, %d skipped\n", basename(f), sum(df$passed), failed, sum(df$skipped)))
quit(status = if (failed > 0) 1L else 0L)
EOF2
# The hostile run goes first: it is the longest.
files=$(ls -S tests/testthat/test-*.R)
[ "$hostile_n" -gt 0 ] && files=$(printf 'tools/hostile.R\n%s' "$files")
echo "valgrind: running $(echo "$files" | wc -l) test files under memcheck, $jobs at a time (hostile calls per function: $hostile_n)"
start=$(date +%s)
# A file that runs past the limit (status 124) has hung.
limit="${ZELBRANT_VALGRIND_FILE_LIMIT:-2400}"
# Memcheck maps the client heap without reserving it, so a request for
# hundreds of gigabytes that the kernel would refuse (the tests ask for such
# on purpose) succeeds and its shadow memory exhausts the machine. A cap on
# the address space of each process makes it fail as it would outside.
vmem="${ZELBRANT_VALGRIND_VMEM_KB:-8000000}"
export vg work limit vmem
export R_LIBS="$work/lib${R_LIBS:+:$R_LIBS}"
status=0
echo "$files" | xargs -P "$jobs" -I{} sh -c '
  f="{}"; out="$work/logs/$(basename "$f" .R).out"
  ulimit -v "$vmem"
  case "$f" in
    tools/*) script="$f" ;;
    *) script="$work/run-file.R" ;;
  esac
  timeout "$limit" R -d "$vg" --vanilla --no-echo -f "$script" --args "$f" > "$out" 2>&1
  rc=$?
  tail -n 1 "$out"
  [ "$rc" = 0 ] || { echo "valgrind: $f exited with status $rc" >&2; tail -n 60 "$out" >&2; exit 1; }
' || status=$?
echo "valgrind: test suite took $(( $(date +%s) - start )) s"

shopt -s nullglob
logs=("$work"/logs/vg.*.log)
[ "${#logs[@]}" -gt 0 ] || { echo "valgrind: FAILED: no memcheck log was written" >&2; exit 1; }
fail=0
errors=0
for f in "${logs[@]}"; do
  n=$(sed -n 's/.*ERROR SUMMARY: \([0-9]*\) errors.*/\1/p' "$f" | tail -n 1)
  errors=$((errors + ${n:-0}))
  if [ "${n:-0}" != 0 ]; then
    echo "valgrind: $n error(s) in $(basename "$f"):" >&2
    cat "$f" >&2
    fail=1
  fi
done
sort_leaks ' are definitely lost in loss record ' '^==[0-9]+== *$' "blocks definitely lost by the package" "${logs[@]}" || fail=1
echo "valgrind: ${#logs[@]} process log(s), $errors memcheck error(s); definitely lost: $leaks_mine record(s) from the package, $((leaks_all - leaks_mine)) from R, not counted"

verdict "$status" "$fail" "a test file failed or memcheck reported errors (status 42)"
