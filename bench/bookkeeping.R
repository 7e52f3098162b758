# The whole-data-set fills at scale: hotdeck_seq() and impute_mean() on a
# data frame of 10^7 rows (three double columns, 20% NA each), without
# classes and with 10^4 classes, against data.table's `:=` with nafill()
# (locf, and the column or group mean as a constant), each run on a fresh
# copy. Time (median) in this process; the extra memory of each contender
# in a child process of its own that builds the data, resets its peak
# resident size (/proc/self/clear_refs) and reports the peak during the call
# less the resident size before it.
#
# Usage: Rscript bench/bookkeeping.R      (ZELBRANT_BENCH_QUICK=1: 10^6 rows)

.f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
source(file.path(dirname(normalizePath(.f)), "common.R"))

n <- scaled(1e7, 1e6)
child <- sub("^--child=", "", grep("^--child=", commandArgs(TRUE), value = TRUE))

make_data <- function(n) {
  set.seed(20)
  d <- data.frame(g = sample.int(1e4L, n, TRUE), a = rnorm(n), b = rnorm(n), c = rnorm(n))
  for (v in c("a", "b", "c")) d[[v]][sample.int(n, n %/% 5)] <- NA
  d
}
vars <- c("a", "b", "c")

contenders <- list(
  seq = function(d) hotdeck_seq(d, vars),
  seq_by = function(d) hotdeck_seq(d, vars, by = "g"),
  mean = function(d) impute_mean(d, vars),
  mean_by = function(d) impute_mean(d, vars, by = "g"),
  dt_seq = function(dt) dt[, (vars) := lapply(.SD, data.table::nafill, type = "locf"), .SDcols = vars],
  dt_seq_by = function(dt) dt[, (vars) := lapply(.SD, data.table::nafill, type = "locf"), .SDcols = vars, by = "g"],
  dt_mean = function(dt) {
    dt[, (vars) := lapply(.SD, function(v) data.table::nafill(v, "const", fill = mean(v, na.rm = TRUE))),
       .SDcols = vars]
  },
  dt_mean_by = function(dt) {
    dt[, (vars) := lapply(.SD, function(v) data.table::nafill(v, "const", fill = mean(v, na.rm = TRUE))),
       .SDcols = vars, by = "g"]
  })

if (length(child)) {
  d <- make_data(n)
  if (startsWith(child, "dt_")) d <- data.table::as.data.table(d)
  invisible(gc())
  status <- function(field) {
    s <- readLines("/proc/self/status")
    as.double(sub("[^0-9]*([0-9]+).*", "\\1", grep(paste0("^", field, ":"), s, value = TRUE))) / 1024
  }
  before <- status("VmRSS")
  cat("5", file = "/proc/self/clear_refs")
  out <- suppressWarnings(contenders[[child]](d))
  cat(status("VmHWM") - before, "\n")
  quit(save = "no")
}

# Extra peak memory (MB) of one contender's call, in a child process.
extra_mb <- function(name) {
  # the child's size follows this run's, which only --full sets
  out <- system2(file.path(R.home("bin"), "Rscript"),
                 c(shQuote(normalizePath(.f)), paste0("--child=", name), if (!quick) "--full"),
                 stdout = TRUE, env = if (quick) "ZELBRANT_BENCH_QUICK=1")
  as.double(utils::tail(out, 1L))
}

say("load: ", paste(system("uptime", intern = TRUE), collapse = " "))
d <- make_data(n)
have_dt <- have("data.table")
if (have_dt) dt <- data.table::as.data.table(d)
fresh <- function() data.table::copy(dt)
mem <- have_dt && file.exists("/proc/self/clear_refs")

pairs <- list(c("seq", "dt_seq", "carry-forward fill"),
              c("seq_by", "dt_seq_by", "carry-forward fill within 10^4 classes"),
              c("mean", "dt_mean", "mean fill"),
              c("mean_by", "dt_mean_by", "mean fill within 10^4 classes"))
for (p in pairs) {
  workload(sprintf("%s, %.0f rows, 3 double columns", p[3], n),
           "20% NA per column; data.table by := on a fresh copy (the copy is not timed)")
  z <- timed(sprintf("Zelbrant %s", p[1]), function() suppressWarnings(contenders[[p[1]]](d)), reps = 5L)
  if (!have_dt) {
    missing_peer("data.table")
    next
  }
  ref <- timed(sprintf("data.table %s", sub("dt_", "", p[2])), contenders[[p[2]]], setup = fresh, reps = 5L)
  target(z, ref, 1 / 1.5)
  same <- all(vapply(vars, function(v) isTRUE(all.equal(z$value[[v]], ref$value[[v]])), logical(1)))
  check("the same filled columns", same)
  if (mem) {
    zm <- stats::median(vapply(1:3, function(i) extra_mb(p[1]), 0))
    rm <- stats::median(vapply(1:3, function(i) extra_mb(p[2]), 0))
    say(sprintf("   extra peak memory (medians of 3): Zelbrant %.0f MB, data.table %.0f MB (ratio %.2f; the data %.0f MB)",
                zm, rm, zm / rm, as.double(utils::object.size(d)) / 2^20))
    within(paste(z$contender, "extra peak memory, in data.table's"), zm / rm, 2, unit = "x",
           why = sprintf("Zelbrant %.0f MB above the data, data.table %.0f MB", zm, rm))
  }
}

finish()
