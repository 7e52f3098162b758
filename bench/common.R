# Shared by the benchmark scripts: one-core set-up, a median-of-N timer,
# the per-workload report (timings, ratios, targets, checks) and the hand-over
# of results to run-all.R.
#
# Every script sources this file first, through the two lines
#   .f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
#   source(file.path(dirname(normalizePath(.f)), "common.R"))
# so that it runs from any working directory, alone or under run-all.R.

# One core for everyone. The environment variables only reach libraries that
# start later (run-all.R also sets them for its children); data.table is told
# directly.
Sys.setenv(OMP_NUM_THREADS = "1", OPENBLAS_NUM_THREADS = "1", MKL_NUM_THREADS = "1",
           OMP_THREAD_LIMIT = "1")
if (requireNamespace("data.table", quietly = TRUE)) {
  invisible(data.table::setDTthreads(1L))
}

suppressPackageStartupMessages(library(Zelbrant))

bench_dir <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) dirname(normalizePath(f[1L])) else getwd()
})

# The quick sizes are the default, so that every script runs in a minute or
# two; `--full` (or ZELBRANT_BENCH_FULL=1, which run-all.R --full sets for
# its children) runs the sizes that the targets and RESULTS.md are set for.
quick <- !("--full" %in% commandArgs(TRUE) || identical(Sys.getenv("ZELBRANT_BENCH_FULL"), "1"))
scaled <- function(n, small) if (quick) small else n

have <- function(p) requireNamespace(p, quietly = TRUE)

missing_peer <- function(p) {
  p <- p[!vapply(p, have, logical(1))]
  one <- length(p) == 1L
  say(sprintf("  [skipped] %s %s not installed: install.packages(%s) installs %s; Rscript bench/install-peers.R installs every peer",
              paste(p, collapse = " and "), if (one) "is" else "are", deparse(p), if (one) "it" else "them"))
}

say <- function(...) cat(..., "\n", sep = "")

# The load average of the machine, for the scripts that use several cores.
load_avg <- function() {
  l <- tryCatch(readLines("/proc/loadavg", n = 1L), error = function(e) NA_character_)
  paste(strsplit(l, " ")[[1L]][1:3], collapse = " ")
}

# The data of the runs on future plans (parallel.R, plans.R): n rows in k
# classes, three matching variables in [0, 1]; a fifth of the rows miss y1,
# y2 or both (three missing patterns, so three donor pools per class).
par_data <- function(n, k, seed) {
  set.seed(seed)
  d <- data.frame(g = sample.int(k, n, TRUE), x1 = runif(n), x2 = runif(n), x3 = runif(n),
                  y1 = rnorm(n), y2 = rnorm(n))
  r <- sample.int(n, n %/% 5)
  pat <- sample(3L, length(r), TRUE)
  d$y1[r[pat != 2L]] <- NA
  d$y2[r[pat != 1L]] <- NA
  d
}

# ---- timing -----------------------------------------------------------------

now <- function() .Call("direct_now", PACKAGE = direct_dll())

# Median elapsed seconds of `run()` over `reps` runs. `setup()`, when given,
# makes fresh input before each run (for routines that write in place) and
# its result is passed to `run()`; neither setup nor the garbage collection
# between runs is timed. A contender slower than `slow` seconds on its first
# run gets `slow_reps` runs in all, to keep the whole suite within budget;
# one faster than 20 ms gets up to 21, for a steadier median.
time_median <- function(run, setup = NULL, reps = 5L, slow = 3, slow_reps = 3L) {
  times <- numeric()
  value <- NULL
  warned <- character()
  keep <- function(w) {
    warned <<- union(warned, conditionMessage(w))
    invokeRestart("muffleWarning")
  }
  repeat {
    arg <- if (is.null(setup)) NULL else setup()
    invisible(gc(verbose = FALSE))
    t0 <- now()
    value <- withCallingHandlers(if (is.null(setup)) run() else run(arg), warning = keep)
    times <- c(times, now() - t0)
    n_want <- if (times[1L] > slow) min(reps, slow_reps) else if (times[1L] < 0.02) max(reps, 21L) else reps
    if (length(times) >= n_want) break
  }
  list(median = stats::median(times), reps = length(times), value = value, warnings = warned)
}

# ---- report -----------------------------------------------------------------

# Kept when a script sources a sibling that sources this file again.
if (!exists(".results", inherits = FALSE)) {
  .results <- new.env()
  .results$timings <- list()
  .results$targets <- list()
  .results$checks <- list()
}

workload <- function(title, detail = NULL) {
  .results$current <- title
  say("")
  say("== ", title)
  if (!is.null(detail)) say("   ", detail)
}

fmt_time <- function(s) {
  if (is.na(s)) return("NA")
  if (s >= 1) sprintf("%.2f s", s) else if (s >= 1e-3) sprintf("%.1f ms", s * 1e3)
  else if (s >= 1e-6) sprintf("%.0f us", s * 1e6) else sprintf("%.3g ns", s * 1e9)
}

# Records and prints one contender's median. `units` is the amount of work
# (pairs x variables, cells, ...) that this contender did on its data, so
# that a contender run on a smaller size is compared per unit.
timed <- function(contender, run, setup = NULL, units = 1, unit_name = NULL,
                  reps = 5L, note = NULL) {
  t <- time_median(run, setup, reps = reps)
  per <- if (!is.null(unit_name)) sprintf("  (%.3g ns per %s)", t$median / units * 1e9, unit_name) else ""
  say(sprintf("   %-52s %10s  median of %d%s", contender, fmt_time(t$median), t$reps, per))
  if (!is.null(note)) say("      ", note)
  if (length(t$warnings)) {
    say(sprintf("      it warned (%d distinct messages), first: %s", length(t$warnings),
                substr(t$warnings[1L], 1L, 160L)))
  }
  .results$timings[[length(.results$timings) + 1L]] <- data.frame(
    workload = .results$current, contender = contender, seconds = t$median,
    reps = t$reps, units = units, stringsAsFactors = FALSE)
  invisible(list(seconds = t$median, per_unit = t$median / units, value = t$value,
                 contender = contender, unit_name = unit_name))
}

# ---- targets ------------------------------------------------------------------
#
# The standard form of a benchmark's targets, which run-all.R gathers into
# one table. Each line of that table is a target met, or a figure with its
# reason: a target that can be missed takes a `why` (what the time goes
# into, what would change it), and a figure without a target says why it is
# shown.
#
#   target(zel, peer, goal, why)    ratio peer / Zelbrant per unit of work,
#                                   met when at least `goal` (0.5: within 2x)
#   target(zel, budget(s), 1, why)  Zelbrant's time within `s` seconds
#   within(label, value, limit,     any other figure (memory, a cost ratio)
#          unit, why)               at most `limit`
#   ratio_info(zel, peer, why)      a ratio shown without a target

# Speed as the table reads it: "3.2x faster", "1.5x slower".
speed_text <- function(ratio) {
  if (!is.finite(ratio)) return("no ratio")
  if (ratio >= 1) sprintf("%.3gx faster", ratio) else sprintf("%.3gx slower", 1 / ratio)
}

goal_text <- function(goal) {
  if (goal > 1) sprintf("at least %gx faster", goal)
  else if (goal == 1) "as fast or faster"
  else sprintf("at most %.3gx slower", 1 / goal)
}

# A time budget in the place of a peer: target(zel, budget(0.3), 1) is met
# when Zelbrant takes at most 0.3 s (per unit, with `units`).
budget <- function(seconds, units = 1) {
  list(contender = sprintf("budget %s", fmt_time(seconds)), seconds = seconds,
       per_unit = seconds / units, budget = TRUE)
}

record_target <- function(kind, zelbrant, reference, zel_s = NA_real_, ref_s = NA_real_,
                          ratio = NA_real_, goal = NA_real_, value = NA_real_, limit = NA_real_,
                          unit = "", met = NA, why = NULL, label = NULL, per = NA_character_) {
  .results$targets[[length(.results$targets) + 1L]] <- data.frame(
    workload = .results$current, kind = kind, zelbrant = zelbrant, reference = reference,
    zel_s = zel_s, ref_s = ref_s, ratio = ratio, goal = goal, value = value, limit = limit,
    unit = unit, met = met, why = if (is.null(why)) NA_character_ else why,
    label = if (is.null(label)) NA_character_ else label, per = per, stringsAsFactors = FALSE)
}

target <- function(zel, peer, goal, label = NULL, why = NULL) {
  if (is.null(zel) || is.null(peer)) return(invisible(NULL))
  if (isTRUE(peer$budget)) {
    return(within(if (is.null(label)) zel$contender else label,
                  zel$per_unit * (peer$seconds / peer$per_unit), peer$seconds, unit = "s",
                  why = why, contender = zel$contender))
  }
  ratio <- peer$per_unit / zel$per_unit
  met <- is.finite(ratio) && ratio >= goal
  say(sprintf("   %s against %s: %s, target %s: %s", zel$contender, peer$contender,
              speed_text(ratio), goal_text(goal), if (met) "MET" else "NOT MET"))
  if (!met && !is.null(why)) say("      why: ", why)
  record_target("ratio", zel$contender, peer$contender, zel$per_unit, peer$per_unit, ratio, goal,
                met = met, why = why, label = label, per = per_name(zel, peer))
  invisible(ratio)
}

# "per row" when the two times are per unit of work rather than per call.
per_name <- function(zel, peer) {
  u <- c(zel$unit_name, peer$unit_name)
  if (isTRUE(all.equal(zel$per_unit, zel$seconds)) && isTRUE(all.equal(peer$per_unit, peer$seconds))) return(NA_character_)
  if (length(u)) paste("per", u[1L]) else "per unit"
}

# A figure other than a speed ratio (seconds, memory, a cost against the
# optimum) that must stay at most `limit`.
within <- function(label, value, limit, unit = "s", why = NULL, contender = label) {
  met <- is.finite(value) && value <= limit
  say(sprintf("   %s: %s, target at most %s: %s", label, value_text(value, unit),
              value_text(limit, unit), if (met) "MET" else "NOT MET"))
  if (!met && !is.null(why)) say("      why: ", why)
  record_target("limit", contender, sprintf("limit %s", value_text(limit, unit)),
                zel_s = if (unit == "s") value else NA_real_, value = value, limit = limit,
                unit = unit, met = met, why = why,
                label = if (!identical(label, contender)) label)
  invisible(met)
}

value_text <- function(v, unit) {
  if (is.na(v)) return("not measured")
  if (unit == "s") fmt_time(v) else sprintf("%.3g %s", v, unit)
}

# A ratio shown for information, with what it shows.
ratio_info <- function(zel, peer, why = NULL) {
  if (is.null(zel) || is.null(peer)) return(invisible(NULL))
  ratio <- peer$per_unit / zel$per_unit
  say(sprintf("   %s against %s: %s (no target)", zel$contender, peer$contender, speed_text(ratio)))
  record_target("info", zel$contender, peer$contender, zel$per_unit, peer$per_unit, ratio,
                why = why, per = per_name(zel, peer))
  invisible(ratio)
}

check <- function(what, ok, detail = NULL) {
  say(sprintf("   check: %s: %s%s", what, if (isTRUE(ok)) "EQUAL" else "DIFFERENT",
              if (is.null(detail)) "" else paste0(" (", detail, ")")))
  .results$checks[[length(.results$checks) + 1L]] <- data.frame(
    workload = .results$current, what = what, ok = isTRUE(ok), stringsAsFactors = FALSE)
  invisible(ok)
}

semantics <- function(...) say("   semantics: ", ...)

# Largest relative difference, ignoring cells where both are NA.
max_rel_diff <- function(a, b) {
  a <- as.double(a)
  b <- as.double(b)
  both <- is.na(a) & is.na(b)
  if (any(xor(is.na(a), is.na(b)))) return(Inf)
  a <- a[!both]
  b <- b[!both]
  if (!length(a)) return(0)
  max(abs(a - b) / pmax(abs(a), abs(b), .Machine$double.xmin))
}

# Called at the end of each script: hands the results to run-all.R through
# the file named in ZELBRANT_BENCH_OUT, or prints the targets when run alone.
finish <- function() {
  res <- list(timings = bind_rows(.results$timings),
              targets = bind_rows(.results$targets),
              checks = bind_rows(.results$checks))
  out <- Sys.getenv("ZELBRANT_BENCH_OUT")
  if (nzchar(out)) saveRDS(res, out) else print_targets(res$targets)
  invisible(res)
}

# Rows of one shape from data frames whose columns may differ (a row written
# by hand in an earlier form among the standard ones): missing columns NA.
bind_rows <- function(parts) {
  parts <- Filter(function(p) !is.null(p) && nrow(p), parts)
  if (!length(parts)) return(NULL)
  cols <- unique(unlist(lapply(parts, names)))
  do.call(rbind, lapply(parts, function(p) {
    for (k in setdiff(cols, names(p))) p[[k]] <- NA
    p[cols]
  }))
}

print_targets <- function(tg) {
  if (is.null(tg) || !nrow(tg)) return(invisible())
  say("")
  say("Targets")
  for (i in seq_len(nrow(tg))) {
    r <- tg[i, ]
    say(sprintf("  %-48s %-40s %s", r$workload, r$zelbrant,
                if (is.na(r$met)) "figure" else if (r$met) "met" else "NOT MET"))
  }
}

# ---- native kernels without the copies of .C --------------------------------

# .C duplicates every argument, so a .C timing includes copies of the data
# and of the output. The shim in plain/direct.c calls a pointer-style entry
# through its registered address on R's own vectors, which times the kernel
# alone. The shim and the plain reference implementations are compiled here,
# with the package's own flags, into a temporary directory.
compile_plain <- function(name) {
  src <- file.path(bench_dir, "plain", name)
  dir <- file.path(tempdir(), "zelbrant-plain")
  dir.create(dir, showWarnings = FALSE)
  file.copy(src, dir, overwrite = TRUE)
  writeLines(c("CXX_STD = CXX17", "PKG_CFLAGS = -ffp-contract=off",
               "PKG_CXXFLAGS = -ffp-contract=off"), file.path(dir, "Makevars"))
  so <- file.path(dir, paste0(tools::file_path_sans_ext(name), .Platform$dynlib.ext))
  old <- setwd(dir)
  on.exit(setwd(old))
  log <- system2(file.path(R.home("bin"), "R"), c("CMD", "SHLIB", "-o", basename(so), name),
                 stdout = TRUE, stderr = TRUE)
  if (!file.exists(so)) stop("could not compile ", name, ":\n", paste(log, collapse = "\n"))
  dll <- dyn.load(so)
  dll[["name"]]
}

if (!exists(".direct", inherits = FALSE)) .direct <- new.env()
direct_dll <- function() {
  if (is.null(.direct$name)) .direct$name <- compile_plain("direct.c")
  .direct$name
}

entry_address <- function(name) getNativeSymbolInfo(name, PACKAGE = "Zelbrant")$address

# The nineteen-entry library of another build of the package, for "no
# slower than before": ZELBRANT_BASELINE_LIB names a library that holds it
# (bench/baseline.sh REV installs one from git history). Loaded under a name
# of its own, so that .C(..., PACKAGE = baseline_dll()) reaches its entries
# beside this build's; NULL when no baseline is named.
baseline_dll <- function() {
  lib <- Sys.getenv("ZELBRANT_BASELINE_LIB")
  if (!nzchar(lib)) return(NULL)
  so <- file.path(lib, "Zelbrant", "libs", paste0("Zelbrant", .Platform$dynlib.ext))
  if (!file.exists(so)) stop("ZELBRANT_BASELINE_LIB holds no build of Zelbrant: ", lib, call. = FALSE)
  copy <- file.path(tempdir(), paste0("zelbrant_baseline", .Platform$dynlib.ext))
  if (!file.exists(copy)) file.copy(so, copy)
  dyn.load(copy)[["name"]]
}
