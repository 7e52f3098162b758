# Donor allocation by the four transportation heuristics and the hot deck
# built on them:
#   1. all-equal costs (the worst case of ties), 3000 x 3000, each heuristic;
#   2. hotdeck_alloc() with a binary matching variable against continuous
#      data, 2000 donors x 2000 recipients;
#   3. random 500 x 500 problems against plain compiled versions of their
#      steps (plain/plain_alloc.cpp, full rescans in every pass), results
#      checked identical, against the exact optimum of
#      lpSolve::lp.transport, and, with ZELBRANT_BASELINE_LIB set, against
#      the build of an earlier commit (bench/baseline.sh builds one);
#   4. Vogel on unequal totals (capacities 1 against demands 1) on
#      airquality, VIM::sleep and VIM::tao: total distance against the
#      optimum of lpSolve::lp.transport;
#   5. many classes: hotdeck_alloc() against hotdeck_nn() on 10^7 rows in
#      5,000 classes, and the time per class at 40,000 classes against 5,000;
#   6. peak memory of one class of 10^3 donors x 10^5 recipients (child
#      process allocation-memory.R under /usr/bin/time -v).
#
# Usage: Rscript bench/allocation.R

.f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
source(file.path(dirname(normalizePath(.f)), "common.R"))

entries <- c(vogel = "c_VAM", modified_vogel = "c_modifVAM",
             matrix_minimum = "c_matmin", column_minimum = "c_colmin")
plain_names <- c(vogel = "plain_vam", modified_vogel = "plain_modifvam",
                 matrix_minimum = "plain_matmin", column_minimum = "plain_colmin")
plain_dll <- compile_plain("plain_alloc.cpp")
prev_dll <- baseline_dll()
if (is.null(prev_dll)) say("(no baseline build: ZELBRANT_BASELINE_LIB unset, so no comparison with an earlier commit)")

direct <- function(fn, p) {
  .Call("direct_alloc", fn, integer(p$nr * p$nc), p$cost, p$cap + 0L, p$dem + 0L,
        p$nr, p$nc, PACKAGE = direct_dll())
}
address <- function(name, pkg) getNativeSymbolInfo(name, PACKAGE = pkg)$address

# ---- 1. all-equal costs ------------------------------------------------------

n <- scaled(3000L, 600L)
workload(sprintf("transport heuristics on all-equal costs, %d x %d", n, n),
         "every cost 0, capacities and demands 1: every line ties everywhere (before: 10 to 61 s each)")
zero <- matrix(0, n, n)
for (h in names(entries)) {
  z <- timed(sprintf("allocate_donors(heuristic = \"%s\")", h),
             function() allocate_donors(zero, 1, 1, heuristic = h), reps = 3L)
  within(sprintf("%s, %d x %d zeros", h, n, n), z$seconds, 1,
         why = "the line orders of 2 x 3000 lines are sorted and walked once; what is left is the .C copies and the per-step search over the open lines",
         contender = z$contender)
}
rm(zero)

# ---- 2. binary matching variable -----------------------------------------------

n <- scaled(2000L, 500L)
workload(sprintf("hotdeck_alloc(), %d donors x %d recipients: binary against continuous matching variable", n, n),
         "one target missing in half of the rows; matching on one variable, 0/1 or N(0, 1)")
set.seed(5)
y <- c(rnorm(n), rep(NA, n))
bin <- data.frame(y = y, x = rbinom(2 * n, 1, 0.5))
cont <- data.frame(y = y, x = rnorm(2 * n))
for (h in c("matrix_minimum", "vogel")) {
  tb <- timed(sprintf("hotdeck_alloc(\"%s\"), binary x", h),
              function() hotdeck_alloc(bin, "y", "x", heuristic = h), reps = 3L)
  tc <- timed(sprintf("hotdeck_alloc(\"%s\"), continuous x", h),
              function() hotdeck_alloc(cont, "y", "x", heuristic = h), reps = 3L)
  target(tb, tc, 1 / 3, why = "tied costs still sort each line's order once")
}

# ---- 3. random problems ---------------------------------------------------------

# n donors (complete) and n recipients (30% of their cells NA, at least one
# observed), 10 variables; cost = absolute distance over the usable variables.
# Demands 1 to 3 units, capacities spread at random over the donors with the
# same total, so every heuristic (Vogel needs balance) gets the same problem.
make_problem <- function(n, seed) {
  set.seed(seed)
  k <- 10L
  x <- matrix(rnorm(2 * n * k), 2 * n, k)
  rec <- n + seq_len(n)
  na <- matrix(runif(n * k) < 0.3, n, k)
  na[cbind(seq_len(n), sample.int(k, n, TRUE))] <- FALSE
  sub <- x[rec, ]
  sub[na] <- NA
  x[rec, ] <- sub
  cost <- donor_distances(x, seq_len(n), rec)
  dem <- sample(1:3, n, TRUE)
  cap <- tabulate(sample.int(n, sum(dem), TRUE), n)
  list(cost = unname(cost), cap = as.integer(cap), dem = as.integer(dem), nr = n, nc = n)
}

n <- scaled(500L, 200L)
pr <- make_problem(n, 4200L + n)
workload(sprintf("transport heuristics on random costs, %d x %d", n, n),
         sprintf("absolute distances of %d complete donors to %d recipients (10 vars, 30%% NA); %d units, demands 1-3",
                 n, n, sum(pr$dem)))
opt <- NULL
lp <- NULL
if (have("lpSolve")) {
  # The LP relaxation of a transportation problem with whole capacities and
  # demands has a whole optimum, so no branch and bound is needed.
  lp <- timed("lpSolve::lp.transport (exact)", function()
    lpSolve::lp.transport(pr$cost, "min", rep("=", n), pr$cap, rep("=", n), pr$dem,
                          integers = NULL), reps = 1L)
  if (lp$value$status == 0) opt <- lp$value$objval else lp <- NULL
} else missing_peer("lpSolve")
for (h in names(entries)) {
  say(sprintf("   -- %s", h))
  now_k <- timed(sprintf("Zelbrant %s kernel (no .C copies)", entries[[h]]),
                 function() direct(address(entries[[h]], "Zelbrant"), pr))
  if (!is.null(prev_dll)) {
    prev_k <- timed(sprintf("baseline build: %s kernel", entries[[h]]),
                    function() direct(address(entries[[h]], prev_dll), pr))
    target(now_k, prev_k, 1 / 1.1,
           why = "a change since the baseline commit made the kernel slower, or the load of the machine changed between the runs")
  }
  fun <- timed(sprintf("Zelbrant allocate_donors(heuristic = \"%s\")", h),
               function() allocate_donors(pr$cost, pr$cap, pr$dem, heuristic = h))
  if (!is.null(lp)) target(fun, lp, 100, why = "the heuristic is slow")
  pl <- timed(sprintf("plain steps %s (.C)", plain_names[[h]]),
              function() direct(address(plain_names[[h]], plain_dll), pr), reps = 3L)
  if (h == "column_minimum") {
    ratio_info(now_k, pl, why = "column minimum serves each column with one pass over its rows: its plain steps are already linear in the cells")
  } else {
    target(now_k, pl, 10, why = "the plain steps rescan every open cell in every pass, which costs more the larger the problem: the gap grows with the size")
  }
  args <- function(pkg, name) list(name, alloc = integer(n * n), cost = pr$cost, row_cap = pr$cap,
                                   col_dem = pr$dem, nrow = n, ncol = n, NAOK = TRUE, PACKAGE = pkg)
  a <- do.call(.C, args("Zelbrant", entries[[h]]))
  b <- do.call(.C, args(plain_dll, plain_names[[h]]))
  same <- function(u, v) identical(u$alloc, v$alloc) && identical(u$row_cap, v$row_cap) &&
    identical(u$col_dem, v$col_dem)
  check(sprintf("%s identical to the plain steps", h), same(a, b))
  if (!is.null(prev_dll)) {
    check(sprintf("%s identical to the baseline build", h), same(a, do.call(.C, args(prev_dll, entries[[h]]))))
  }
  check(sprintf("allocate_donors(\"%s\") gives the .C allocation", h),
        identical(as.vector(fun$value$allocation), a$alloc))
  total <- sum(a$alloc * pr$cost)
  if (!is.null(opt)) say(sprintf("      cost / optimal cost = %.4f", total / opt))
}

# The same identity on problems made to hit every path: heavy ties, DBL_MAX
# cells, closed lines, unequal totals, long lines that lose many cells.
workload("transport heuristics: identity on random problems with ties",
         "costs from 0:k or runif, 5% to 30% DBL_MAX, zero capacities and demands, balanced for Vogel")
set.seed(77)
reps <- scaled(400L, 60L)
bad <- 0L
for (i in seq_len(reps)) {
  nr <- sample(c(1:6, 30, 150), 1)
  nc <- sample(c(1:6, 30, 150), 1)
  k <- sample(c(0, 1, 3, 1e6), 1)
  cost <- matrix(if (k == 1e6) runif(nr * nc) else sample(0:k, nr * nc, TRUE), nr, nc)
  cost[runif(nr * nc) < sample(c(0.05, 0.3), 1)] <- .Machine$double.xmax
  cap <- as.integer(sample(0:3, nr, TRUE))
  dem <- as.integer(sample(0:3, nc, TRUE))
  for (h in names(entries)) {
    cp <- cap
    dm <- dem
    if (h == "vogel") {
      g <- sum(cp) - sum(dm)
      if (g > 0) dm[1] <- dm[1] + g else cp[1] <- cp[1] - g
    }
    run <- function(pkg, name) .C(name, alloc = integer(nr * nc), cost = cost, row_cap = cp,
                                  col_dem = dm, nrow = nr, ncol = nc, NAOK = TRUE, PACKAGE = pkg)
    a <- run("Zelbrant", entries[[h]])
    if (!identical(a, run(plain_dll, plain_names[[h]])[names(a)]) ||
        (!is.null(prev_dll) && !identical(a[1:4], run(prev_dll, entries[[h]])[1:4]))) bad <- bad + 1L
  }
}
check(sprintf("%d problems x 4 heuristics identical to the plain steps%s", reps,
              if (is.null(prev_dll)) "" else " and to the baseline build"),
      bad == 0L, if (bad) sprintf("%d differ", bad))

# ---- 4. Vogel on unequal totals ----------------------------------------------------

workload("Vogel's method on unequal totals: total distance against the optimum",
         "capacities and demands 1, complete-row donors, scale = \"sd\"; lpSolve::lp.transport gives the optimum")
sets <- list(airquality = airquality)
if (have("VIM")) {
  sets$sleep <- VIM::sleep
  sets$tao <- VIM::tao
} else missing_peer("VIM")
if (have("lpSolve")) {
  ns <- asNamespace("Zelbrant")
  for (nm in names(sets)) {
    d <- sets[[nm]]
    a <- ns$donor_check(d, NULL, NULL, "absolute", NULL, NULL, "sd", NULL)
    s <- ns$donor_build(d, a)
    # the complete rows, the donors of donors = "complete"
    s$donors <- setdiff(seq_len(s$n), s$recipients)
    cost <- donor_distances(s$x, s$donors, s$recipients)
    big <- cost
    big[big >= .Machine$double.xmax] <- 1e6 * max(cost[cost < .Machine$double.xmax])
    opt <- lpSolve::lp.transport(big, "min", rep("<=", nrow(cost)), rep(1, nrow(cost)),
                                 rep("=", ncol(cost)), rep(1, ncol(cost)))$objval
    ratio <- function(h) {
      got <- imputation(hotdeck_alloc(d, scale = "sd", heuristic = h, donors = "complete"))
      got <- got[!duplicated(got$row) & !is.na(got$donor), ]
      sum(cost[cbind(match(got$donor, s$donors), match(got$row, s$recipients))]) / opt
    }
    # the dummy at distance 0, as before
    old <- {
      z <- allocate_donors(cbind(cost, 0), 1, c(rep(1, ncol(cost)), nrow(cost) - ncol(cost)), "vogel")
      sum(z$allocation[, seq_len(ncol(cost))] * cost) / opt
    }
    r <- vapply(names(entries), ratio, double(1))
    say(sprintf("   %s (%d donors, %d recipients): %s; Vogel with the dummy at 0: %.3f", nm,
                nrow(cost), ncol(cost), paste(sprintf("%s %.3f", names(r), r), collapse = ", "), old))
    within(sprintf("%s: Vogel cost / optimum", nm), r[["vogel"]], 1.10, unit = "x",
           contender = "hotdeck_alloc(heuristic = \"vogel\")",
           why = "Vogel's penalties are a heuristic; the unequal totals are balanced with a dummy line")
  }
} else missing_peer("lpSolve")

# ---- 5. classes at scale -------------------------------------------------------------

class_data <- function(n, k, seed = 9) {
  set.seed(seed)
  d <- data.frame(k = sample.int(k, n, TRUE), x = rnorm(n), y = rnorm(n))
  d$y[runif(n) < 0.02] <- NA
  d
}
n <- scaled(1e7, 2e5)
k <- scaled(5000L, 100L)
workload(sprintf("classes: %.3g rows in %d classes", n, k),
         "one matching variable, 2% of the target missing; hotdeck_alloc() (matrix minimum) against hotdeck_nn()")
d <- class_data(n, k)
ta <- timed("hotdeck_alloc(by = \"k\")", function() hotdeck_alloc(d, "y", "x", by = "k"), reps = 3L)
tn <- timed("hotdeck_nn(by = \"k\")", function() hotdeck_nn(d, "y", "x", by = "k"), reps = 3L)
target(ta, tn, 0.5, why = "each class builds its own cost matrix and reads its allocation in R")
rm(d)

per <- scaled(200L, 50L)
k1 <- scaled(5000L, 200L)
k2 <- scaled(40000L, 1600L)
workload(sprintf("classes: %d against %d classes of %d rows, time per class", k2, k1, per),
         "the loop over classes must stay linear in their number")
d1 <- class_data(k1 * per, k1)
d2 <- class_data(k2 * per, k2)
for (f in c("hotdeck_alloc", "hotdeck_nn")) {
  fun <- get(f)
  t1 <- timed(sprintf("%s, %d classes", f, k1), function() fun(d1, "y", "x", by = "k"),
              units = k1, unit_name = "class", reps = 3L)
  t2 <- timed(sprintf("%s, %d classes", f, k2), function() fun(d2, "y", "x", by = "k"),
              units = k2, unit_name = "class", reps = 3L)
  target(t2, t1, 0.5, why = "a cost that grows with the number of classes")
}
rm(d1, d2)

# ---- 6. memory of one class ------------------------------------------------------------

nd <- scaled(1000L, 200L)
nr <- scaled(100000L, 20000L)
workload(sprintf("memory: hotdeck_alloc() of one class of %d donors x %d recipients", nd, nr),
         sprintf("cost matrix %.0f MB; 5 matching variables; peak resident memory of a child R process",
                 nd * nr * 8 / 2^20))
time_bin <- "/usr/bin/time"
if (file.exists(time_bin)) {
  peak <- function(args) {
    log <- tempfile(fileext = ".txt")
    st <- system2(time_bin, c("-v", file.path(R.home("bin"), "Rscript"),
                              file.path(bench_dir, "allocation-memory.R"), args), stdout = "", stderr = log)
    txt <- readLines(log)
    kb <- as.numeric(sub(".*: *", "", grep("Maximum resident set size", txt, value = TRUE)))
    if (st != 0L) say("      the child failed: ", paste(tail(txt, 5), collapse = " | "))
    if (length(kb)) kb / 1024 else NA_real_
  }
  base <- peak(c(nd, nr, "setup"))
  full <- peak(c(nd, nr, "impute"))
  cost_mb <- nd * nr * 8 / 2^20
  say(sprintf("   peak %.0f MB with the imputation, %.0f MB for the set-up alone (R, data, matching matrix)",
              full, base))
  within("peak above the set-up, in cost matrices", (full - base) / cost_mb, 2, unit = "copies",
         contender = "hotdeck_alloc() peak memory",
         why = sprintf("besides the cost matrix (%.0f MB) and the allocated units, the peak holds the record and the working vectors of the hot deck, which weigh more on a small matrix",
                       cost_mb))
} else {
  say("   [skipped] /usr/bin/time is not installed")
}

finish()
