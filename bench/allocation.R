# Donor allocation by the four transportation heuristics, on the cost matrix
# of a real imputation (distances between complete donors and recipients
# with missing values), against lpSolve::lp.transport (the exact optimum)
# and against plain compiled versions of the heuristics' steps
# (plain/plain_alloc.cpp, full rescans in every pass).
#
# Usage: Rscript bench/allocation.R

.f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
source(file.path(dirname(normalizePath(.f)), "common.R"))

entries <- c(vogel = "c_VAM", modified_vogel = "c_modifVAM",
             matrix_minimum = "c_matmin", column_minimum = "c_colmin")
plain_names <- c(vogel = "plain_vam", modified_vogel = "plain_modifvam",
                 matrix_minimum = "plain_matmin", column_minimum = "plain_colmin")
plain_dll <- compile_plain("plain_alloc.cpp")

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
  cost <- .C("c_dist_hot_deck", dist = double(n * n), data = x, nrow = nrow(x), ncol = k,
             donors = seq_len(n) - 1L, recipients = rec - 1L, n_donors = n, n_recipients = n,
             p = 1, NAOK = TRUE, PACKAGE = "Zelbrant")$dist
  dim(cost) <- c(n, n)
  dem <- sample(1:3, n, TRUE)
  cap <- tabulate(sample.int(n, sum(dem), TRUE), n)
  list(cost = cost, cap = as.integer(cap), dem = as.integer(dem), n = n)
}

run_c <- function(name, pr, pkg) {
  args <- list(name, alloc = integer(pr$n * pr$n), cost = pr$cost, row_cap = pr$cap,
               col_dem = pr$dem, nrow = pr$n, ncol = pr$n, NAOK = TRUE, PACKAGE = pkg)
  do.call(.C, args)
}

sizes <- if (quick) c(60L, 120L) else c(200L, 500L, 1000L)
lp_sizes <- sizes[sizes <= 500L]

for (n in sizes) {
  pr <- make_problem(n, 4200L + n)
  workload(sprintf("transport heuristics %d x %d", n, n),
           sprintf("cost: absolute distances of %d complete donors to %d recipients (10 vars, 30%% NA); %d units, demands 1-3",
                   n, n, sum(pr$dem)))
  opt <- NULL
  lp <- NULL
  if (n %in% lp_sizes) {
    if (have("lpSolve")) {
      # The LP relaxation of a transportation problem with whole capacities
      # and demands has a whole optimum, so no branch and bound is needed.
      lp <- timed("lpSolve::lp.transport (exact)", function()
        lpSolve::lp.transport(pr$cost, "min", rep("=", n), pr$cap, rep("=", n), pr$dem,
                              integers = NULL), reps = 3L)
      if (lp$value$status == 0) {
        opt <- lp$value$objval
        frac <- max(abs(lp$value$solution - round(lp$value$solution)))
        say(sprintf("      optimal cost %.6g (largest distance of the LP solution from a whole number: %.1g)", opt, frac))
      } else {
        say("      lp.transport failed with status ", lp$value$status)
        lp <- NULL
      }
    } else missing_peer("lpSolve")
  } else {
    say("   lpSolve::lp.transport: not run at this size (it needs well over a minute here); no optimal cost")
  }
  for (h in names(entries)) {
    say(sprintf("   -- %s", h))
    zel <- timed(sprintf("Zelbrant %s (.C)", entries[[h]]), function() run_c(entries[[h]], pr, "Zelbrant"))
    fun <- timed(sprintf("Zelbrant allocate_donors(method = \"%s\")", h),
                 function() allocate_donors(pr$cost, pr$cap, pr$dem, method = h))
    pl <- timed(sprintf("plain steps %s (.C)", plain_names[[h]]),
                function() run_c(plain_names[[h]], pr, plain_dll), reps = 3L)
    a <- zel$value
    b <- pl$value
    check(sprintf("%s allocation, capacities and demands identical to the plain steps", h),
          identical(a$alloc, b$alloc) && identical(a$row_cap, b$row_cap) && identical(a$col_dem, b$col_dem))
    check(sprintf("allocate_donors(\"%s\") gives the .C allocation", h),
          identical(as.vector(fun$value$allocation), a$alloc))
    total <- sum(a$alloc * pr$cost)
    if (!is.null(opt)) {
      say(sprintf("      cost %.6g, cost / optimal cost = %.4f; unmet demand %d", total, total / opt, sum(a$col_dem)))
    } else {
      say(sprintf("      cost %.6g; unmet demand %d", total, sum(a$col_dem)))
    }
    if (!is.null(lp)) {
      if (n == 500L || (quick && n == max(lp_sizes))) {
        target(zel, lp, 100, why = sprintf("%s takes %s at %d x %d", entries[[h]], fmt_time(zel$seconds), n, n))
      } else ratio_info(zel, lp)
    }
    if (n == 1000L || (quick && n == max(sizes))) {
      if (h == "column_minimum") {
        ratio_info(zel, pl)
        say("      (column minimum serves each column with one pass over its rows: its plain steps are already linear in the cells, so the 10x target is not applied)")
      } else {
        target(zel, pl, 10, why = sprintf("%s still rescans too much: %s against %s for the plain steps",
                                          entries[[h]], fmt_time(zel$seconds), fmt_time(pl$seconds)))
      }
    } else ratio_info(zel, pl)
  }
}

finish()
