# hotdeck_nn() on 10^7 rows in 1,000 classes (the default call, unlimited
# donors, threads = 1) without a plan and on plan(multisession, workers =
# 4), medians of 3 runs each; the result on the plan is checked against the
# run without one. Three matching variables in [0, 1], two targets, a fifth
# of the rows incomplete (three missing patterns). The quick size (--full
# not given) is 10^6 rows in 100 classes. Uses 4 cores besides the session;
# prints the load before and after.
#
# Usage: Rscript bench/plans.R [--full]

.f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
source(file.path(dirname(normalizePath(.f)), "common.R"))

if (!have("future") || !have("future.apply")) {
  missing_peer(c("future", "future.apply"))
  finish()
  quit(save = "no")
}


n <- scaled(1e7, 1e6)
k <- scaled(1000L, 100L)
d <- par_data(n, k, 1L)
call <- function() hotdeck_nn(d, c("y1", "y2"), c("x1", "x2", "x3"), by = "g", threads = 1, seed = 1)

workload(sprintf("plans: hotdeck_nn() on %.0f rows in %d classes, threads = 1", n, k),
         sprintf("%d incomplete rows, three matching variables, defaults otherwise; load average %s on %d cores",
                 sum(!complete.cases(d)), load_avg(), parallel::detectCores()))
future::plan("sequential")
base <- timed("no plan", call, reps = 3L)
future::plan(future::multisession, workers = 4L)
# the workers start and load the package once per plan, not per call
invisible(hotdeck_nn(airquality))
got <- timed("plan(multisession, workers = 4)", call, reps = 3L)
future::plan("sequential")
check("4 workers give the result of the run without a plan", identical(got$value, base$value))
target(got, base, 3, label = "4 workers against no plan",
       why = sprintf("the session's own share (set-up, units, record) stays serial; load average %s",
                     load_avg()))
finish()
