# hotdeck_nn() on the workers of plan(multisession, workers = w), w = 1, 2,
# 4 and 8, against the same call without a plan: 10^6 rows in 100 classes
# under a donor limit (the classes are the units), and 2 * 10^5 rows in one
# class with unlimited donors (blocks of recipients are the units), each
# with the default search (a tree) and with the brute-force search. Every
# result is checked against the run without a plan, and the size of what a
# worker receives is shown. Unlike the other
# scripts this one uses up to 8 cores; it prints the cores present and the
# load of the machine before and after. Last, the figures that keep
# hotdeck_seq() and impute_mean() in the session, and hotdeck_alloc() on 4
# workers with large problems (sent out) and small ones (kept in the
# session, where the plan must cost nothing).
#
# Usage: Rscript bench/parallel.R

.f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
source(file.path(dirname(normalizePath(.f)), "common.R"))

if (!have("future") || !have("future.apply")) {
  missing_peer(c("future", "future.apply"))
  finish()
  quit(save = "no")
}

say(sprintf("cores present: %d (parallel::detectCores()), %d available to this process; load average %s",
            parallel::detectCores(), future::availableCores(), load_avg()))

goal <- c(`1` = NA, `2` = NA, `4` = 3, `8` = 5)

# What each worker receives: the largest unit's serialized size, against
# the matching matrix and donor pools of the whole problem.
sent_per_worker <- function(d, by, limit, w) {
  x <- as.matrix(d[c("x1", "x2", "x3")])
  class <- if (is.null(by)) rep(1L, nrow(d)) else match(d[[by]], unique(d[[by]]))
  pl <- Zelbrant:::donor_pools(is.na(as.matrix(d[c("y1", "y2")])), class)
  lim <- rep(limit, nrow(d))
  lim[lim >= .Machine$double.xmax] <- .Machine$double.xmax
  dp <- pl[c("pools", "pool_class")]
  part <- Zelbrant:::nn_partition(pl$rec_pool, dp, lim, w)
  units <- Zelbrant:::nn_units(part, x, pl$recipients, pl$rec_pool, dp, lim)
  mb <- function(o) length(serialize(o, NULL)) / 2^20
  c(unit = max(vapply(units, function(u) mb(u$work), 0)), whole = mb(list(x, pl$pools, lim)))
}

# The numbers of workers tried: up to 8 at the full sizes, 1 and 2 at the
# quick ones (which run on a shared machine within the bench's budget).
par_workers <- function(search) {
  w <- if (quick) c(1L, 2L) else c(1L, 2L, 4L, 8L)
  if (search == "auto") w else setdiff(w, 1L)
}

run_workload <- function(title, detail, call, pairs, search, workers, sizes) {
  workload(title, detail)
  # the tree-search calls take a second or less: medians of 5; the
  # brute-force ones up to a minute: one run each
  reps <- if (search == "brute") 1L else 5L
  old <- future::plan("sequential")
  on.exit(future::plan(old), add = TRUE)
  base <- timed(sprintf("hotdeck_nn(search = \"%s\"), no plan", search), call,
                units = pairs, unit_name = "pair", reps = reps)
  for (w in workers) {
    future::plan(future::multisession, workers = w)
    # The workers start and load the package once per plan, not per call.
    invisible(hotdeck_nn(airquality))
    say(sprintf("   load average before w = %d: %s", w, load_avg()))
    got <- timed(sprintf("hotdeck_nn(search = \"%s\"), multisession, %d workers", search, w), call,
                 units = pairs, unit_name = "pair", reps = reps)
    check(sprintf("%d workers give the result of the run without a plan", w),
          identical(got$value, base$value))
    if (w > 1L) {
      sz <- sizes(w)
      say(sprintf("      largest unit sent to a worker: %.1f MB (matching matrix and pools of the whole problem: %.1f MB)",
                  sz[["unit"]], sz[["whole"]]))
    }
    g <- goal[[as.character(w)]]
    if (w == 1L) {
      target(got, base, 1 / 1.1, label = "overhead of 1 worker",
             why = "starting the worker and sending it the data")
    } else if (is.na(g)) {
      ratio_info(got, base, why = sprintf("no target at %d workers", w))
    } else {
      target(got, base, g, label = sprintf("speed-up at %d workers", w),
             why = sprintf("load average %s on %d cores", load_avg(), parallel::detectCores()))
    }
    future::plan("sequential")
  }
}

n <- scaled(1e6, 4e4)
k <- scaled(100L, 20L)
d <- par_data(n, k, 1L)
nr <- sum(!complete.cases(d))
for (search in c("auto", "brute")) {
  run_workload(sprintf("parallel: hotdeck_nn() on %d rows in %d classes, donor_limit = 2, search \"%s\"", n, k, search),
               sprintf("%d recipients; three matching variables; the classes are the units, each served in data order", nr),
               function() hotdeck_nn(d, c("y1", "y2"), c("x1", "x2", "x3"), by = "g", donor_limit = 2, search = search,
                         seed = 1),
               pairs = as.double(nr) * (n - nr) / k, search = search,
               workers = par_workers(search),
               sizes = function(w) sent_per_worker(d, "g", 2, w))
}

n <- scaled(2e5, 2e4)
d <- par_data(n, 1L, 2L)
nr <- sum(!complete.cases(d))
for (search in c("auto", "brute")) {
  run_workload(sprintf("parallel: hotdeck_nn() on %d rows in one class, unlimited donors, search \"%s\"", n, search),
               sprintf("%d recipients; three matching variables; blocks of recipients are the units, each with all donors of its pools", nr),
               function() hotdeck_nn(d, c("y1", "y2"), c("x1", "x2", "x3"), search = search, seed = 1),
               pairs = as.double(nr) * (n - nr), search = search,
               workers = par_workers(search),
               sizes = function(w) sent_per_worker(d, NULL, Inf, w))
}

# The sequential hot deck and mean imputation stay in the session: their
# whole calls against the cost of only sending the columns to two workers
# and back.
n <- scaled(1e6, 1e5)
set.seed(3)
d <- data.frame(g = sample.int(100L, n, TRUE), a = rnorm(n), b = rnorm(n), c = rnorm(n), e = rnorm(n))
for (v in c("a", "b", "c", "e")) d[[v]][runif(n) < 0.2] <- NA
workload(sprintf("parallel: why hotdeck_seq() and impute_mean() stay in the session, %d rows x 4 columns", n),
         "the whole calls cost less than sending their columns out and back")
sq <- timed("hotdeck_seq(by = 100 classes), whole call", function() hotdeck_seq(d, by = "g"), reps = 3L)
mn <- timed("impute_mean(), whole call", function() impute_mean(d, c("a", "b", "c", "e")), reps = 3L)
future::plan(future::multisession, workers = 2L)
halves <- split(d, rep(1:2, length.out = n))
invisible(Zelbrant:::run_units(list(1, 2), identity))
trip <- timed("the columns to 2 workers and back, no work", function() {
  Zelbrant:::run_units(halves, identity)
}, reps = 3L)
future::plan("sequential")
ratio_info(sq, trip, why = "the whole call against only sending its columns to two workers and back")
ratio_info(mn, trip, why = "the whole call against only sending its columns to two workers and back")

# hotdeck_alloc() on a plan of 4 workers: large problems go to the workers,
# small ones stay in the session, where the plan must cost nothing.
alloc_plan <- function(n, k, title) {
  d <- par_data(n, k, 4L)
  # one seed for both runs: ties are broken at random by default
  call <- function() hotdeck_alloc(d, c("y1", "y2"), c("x1", "x2", "x3"), by = "g", capacity = 2, seed = 1)
  workload(sprintf("parallel: hotdeck_alloc() on %d rows in %d classes, %s", n, k, title),
           "matrix minimum, capacity 2; the classes are the units")
  base <- timed("hotdeck_alloc(), no plan", call, reps = 3L)
  future::plan(future::multisession, workers = 4L)
  invisible(hotdeck_alloc(airquality))
  got <- timed("hotdeck_alloc(), multisession, 4 workers", call, reps = 3L)
  future::plan("sequential")
  check("4 workers give the result of the run without a plan", identical(got$value, base$value))
  list(base = base, got = got)
}
big <- alloc_plan(scaled(2e5, 4e4), 20L, "large problems")
ratio_info(big$got, big$base, why = "large problems on 4 workers against none")
small <- alloc_plan(scaled(2e4, 4e3), 20L, "small problems")
target(small$got, small$base, 1 / 1.1, label = "a plan costs small calls nothing",
       why = "the plan was used although the work could not pay for it")

say(sprintf("load average at the end: %s", load_avg()))
finish()
