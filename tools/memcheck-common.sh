# Shell helpers of the memory-checked runs, sourced by tools/sanitize.sh and
# tools/valgrind.sh after they set `tool` (the name their messages start
# with) and `root` (the package root). Not a script of its own.

# Ends the run: a skip where the tool cannot be had, except under CI (the
# variable CI set), where that is a failure.
skip() {
  if [ -n "${CI:-}" ]; then echo "$tool: FAILED: $*" >&2; exit 1; fi
  echo "$tool: SKIPPED: $*" >&2; exit 0
}

as_root() {
  if [ "$(id -u)" = 0 ]; then "$@"
  elif command -v sudo >/dev/null && sudo -n true 2>/dev/null; then sudo "$@"
  else return 1
  fi
}

# apt/dpkg may be busy with another install: wait for the lock.
apt_install() {
  command -v apt-get >/dev/null || return 1
  as_root apt-get -o DPkg::Lock::Timeout=900 update -qq || true
  as_root env DEBIAN_FRONTEND=noninteractive \
    apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "$@"
}

# A work folder, removed at exit unless ZELBRANT_KEEP_WORK is set, with a
# copy of the package in $work/pkg (so that no instrumented object file
# stays in src/), a library $work/lib and a folder for logs $work/logs.
make_work() {
  work=$(mktemp -d)
  trap '[ -n "${ZELBRANT_KEEP_WORK:-}" ] && echo "kept $work" >&2 || rm -rf "$work"' EXIT
  mkdir -p "$work/pkg" "$work/lib" "$work/logs"
  tar -C "$root" --exclude=.git --exclude='*.o' --exclude='*.so' -cf - . | tar -C "$work/pkg" -xf -
}

# R CMD INSTALL of the copy into $work/lib with the extra arguments given;
# the log goes to $work/install.log and, on failure, to stderr.
install_copy() {
  R CMD INSTALL --preclean "$@" -l "$work/lib" "$work/pkg" > "$work/install.log" 2>&1 || {
    cat "$work/install.log" >&2; echo "$tool: build failed" >&2; exit 1; }
}

# Sorts the leak records of the logs given (after the two patterns and a
# heading) into the package's and R's: a record runs from a line matching
# `start` to one matching `end`, and is the package's when a frame lies in
# its sources or one of its two libraries. Prints the package's records
# under the heading, sets leaks_all and leaks_mine to the counts, and
# returns 1 when the package has any.
sort_leaks() {
  local start=$1 end=$2 heading=$3
  shift 3
  local mine
  mine=$(cat /dev/null "$@" | awk -v src="$work/pkg/src/" -v start="$start" -v end="$end" '
    $0 ~ start { rec = $0; mine = 0; inrec = 1; next }
    inrec && $0 ~ end { if (mine) { print rec; print "" } inrec = 0; next }
    inrec { rec = rec "\n" $0
            if (index($0, src) || index($0, "Zelbrant.so") || index($0, "ZelbrantSearch.so")) mine = 1 }')
  leaks_all=$(cat /dev/null "$@" | grep -cE "$start" || true)
  leaks_mine=$(printf '%s\n' "$mine" | grep -cE "$start" || true)
  if [ -n "$mine" ]; then
    echo "$tool: $heading:" >&2
    echo "$mine" >&2
    return 1
  fi
  return 0
}

# The verdict: `status` of the runs (0 when they all passed) and `fail` (1
# when a report or a leak of the package was found).
verdict() {
  local status=$1 fail=$2 what=$3
  if [ "$status" != 0 ]; then
    echo "$tool: FAILED: $what (exit status $status)" >&2
    exit 1
  fi
  if [ "$fail" != 0 ]; then
    echo "$tool: FAILED" >&2
    exit 1
  fi
  echo "$tool: clean"
}
