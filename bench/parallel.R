# hotdeck_nn() on the workers of plan(multisession, workers = w), w = 1, 2,
# 4 and 8, against the same call without a plan: 10^6 rows in 100 classes
# under a donor limit (the classes are the units), and 2 * 10^5 rows in one
# class with unlimited donors (blocks of recipients are the units). Every
# result is checked against the run without a plan. Unlike the other
# scripts this one uses up to 8 cores; it prints the cores present and the
# load of the machine before and after.
#
# Usage: Rscript bench/parallel.R

.f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
source(file.path(dirname(normalizePath(.f)), "common.R"))

if (!have("future") || !have("future.apply")) {
  missing_peer("future and future.apply")
  finish()
  quit(save = "no")
}

load_avg <- function() {
  l <- tryCatch(readLines("/proc/loadavg", n = 1L), error = function(e) NA_character_)
  paste(strsplit(l, " ")[[1L]][1:3], collapse = " ")
}
say(sprintf("cores present: %d (parallel::detectCores()), %d available to this process; load average %s",
            parallel::detectCores(), future::availableCores(), load_avg()))

# n rows in k classes, three matching variables in [0, 1]; a fifth of the
# rows miss y1, y2 or both (three missing patterns, so three donor pools
# per class).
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

workers <- c(1L, 2L, 4L, 8L)
goal <- c(`1` = NA, `2` = NA, `4` = 3, `8` = 5)

run_workload <- function(title, detail, call, pairs) {
  workload(title, detail)
  old <- future::plan("sequential")
  on.exit(future::plan(old), add = TRUE)
  base <- timed("hotdeck_nn(), no plan", call, units = pairs, unit_name = "pair", reps = 1L)
  for (w in workers) {
    future::plan(future::multisession, workers = w)
    # The workers start and load the package once per plan, not per call.
    invisible(hotdeck_nn(airquality))
    say(sprintf("   load average before w = %d: %s", w, load_avg()))
    got <- timed(sprintf("hotdeck_nn(), plan(multisession, workers = %d)", w), call,
                 units = pairs, unit_name = "pair", reps = 1L)
    check(sprintf("w = %d gives the result of the run without a plan", w),
          identical(got$value, base$value))
    if (w == 1L) {
      target(got, base, 1 / 1.1, label = "overhead of w = 1",
             why = "the data go to one worker and the result comes back")
    } else if (is.na(goal[[as.character(w)]])) {
      ratio_info(got, base)
    } else {
      target(got, base, goal[[as.character(w)]], label = sprintf("speed-up at %d workers", w),
             why = sprintf("load average %s on %d cores", load_avg(), parallel::detectCores()))
    }
    future::plan("sequential")
  }
}

n <- scaled(1e6, 4e4)
k <- scaled(100L, 20L)
d <- par_data(n, k, 1L)
nr <- sum(!complete.cases(d))
run_workload(sprintf("parallel: hotdeck_nn() on %d rows in %d classes, donor_limit = 2", n, k),
             sprintf("%d recipients; three matching variables; the classes are the units, served in data order", nr),
             function() hotdeck_nn(d, c("y1", "y2"), c("x1", "x2", "x3"), by = "g", donor_limit = 2),
             pairs = as.double(nr) * (n - nr) / k)

n <- scaled(2e5, 2e4)
d <- par_data(n, 1L, 2L)
nr <- sum(!complete.cases(d))
run_workload(sprintf("parallel: hotdeck_nn() on %d rows in one class, unlimited donors", n),
             sprintf("%d recipients; three matching variables; blocks of recipients are the units, each with all donors of its pools", nr),
             function() hotdeck_nn(d, c("y1", "y2"), c("x1", "x2", "x3")),
             pairs = as.double(nr) * (n - nr))

say(sprintf("load average at the end: %s", load_avg()))
finish()
