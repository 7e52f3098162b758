# Predictive mean matching against mice's pmm, and the cost of multiple
# imputation in the nearest-neighbour hot deck.
#
#   1. hotdeck_pmm() at 10^5 rows against mice(method = "pmm") on the same
#      variables, one core each (threads = 1), m = 1 and m = 5; mice with
#      maxit = 1, the least it does (one incomplete variable needs no second
#      iteration; its default maxit = 5 costs five times as much).
#   2. hotdeck_pmm() at 10^7 rows, m = 1 (target: under a minute).
#   3. hotdeck_nn(m = 20) against m = 1 (target: at most 20x), with the
#      default k = 1 and with k = 5.
#
# The data: y = 1 + x1 + x2 + x3 + e with correlated normal x's, y missing
# at random (more often where x1 is high), about 30%.
#
# Usage: Rscript bench/pmm.R --full   (a few minutes; without --full, small
# sizes to try it out)

.f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
source(file.path(dirname(normalizePath(.f)), "common.R"))

pmm_data <- function(n, seed = 1) {
  set.seed(seed)
  z <- stats::rnorm(n)
  x1 <- z + stats::rnorm(n)
  x2 <- 0.5 * z + stats::rnorm(n)
  x3 <- stats::rnorm(n)
  y <- 1 + x1 + x2 + x3 + stats::rnorm(n)
  miss <- stats::runif(n) < stats::plogis(-1 + 0.6 * x1)
  y[miss] <- NA
  data.frame(y = y, x1 = x1, x2 = x2, x3 = x3)
}

n <- scaled(1e5, 1e4)
d <- pmm_data(n)
workload(sprintf("predictive mean matching, %.0f rows, %.0f%% of y missing", n, 100 * mean(is.na(d$y))),
         "y on x1, x2, x3; k = 5 donors; one core each; mice: maxit = 1")
for (m in c(1L, 5L)) {
  zel <- timed(sprintf("hotdeck_pmm(m = %d)", m),
               function() hotdeck_pmm(d, "y", c("x1", "x2", "x3"), m = m, seed = 1, threads = 1),
               reps = 5L)
  peer <- if (have("mice")) {
    timed(sprintf("mice(method = \"pmm\", m = %d, maxit = 1)", m), function() {
      mice::mice(d, m = m, method = c(y = "pmm", x1 = "", x2 = "", x3 = ""), maxit = 1,
                 printFlag = FALSE, seed = 1)
    }, reps = 5L)
  } else missing_peer("mice")
  target(zel, peer, 20, label = sprintf("m = %d", m),
         why = paste("a call is one pass each to fit, sort the donors and search, and the",
                     "data set's way in and out; see bench/RESULTS.md for the parts"))
}

big <- scaled(1e7, 1e5)
workload(sprintf("predictive mean matching, %.0f rows", big), "as above, m = 1; target: under a minute")
db <- pmm_data(big, seed = 2)
t_big <- timed("hotdeck_pmm(m = 1)", function() hotdeck_pmm(db, "y", c("x1", "x2", "x3"), seed = 1, threads = 1),
               reps = 3L)
within("hotdeck_pmm(m = 1)", t_big$seconds, 60, unit = "s")
rm(db, t_big)
invisible(gc())

nn_n <- scaled(1e5, 1e4)
dn <- pmm_data(nn_n, seed = 3)
for (k in c(1L, 5L)) {
  nk <- if (k == 1L) nn_n else scaled(2e4, 4e3)
  dk <- dn[seq_len(nk), ]
  workload(sprintf("hotdeck_nn() multiple imputation, %.0f rows, k = %d", nk, k),
           "y matched on x1, x2 (scale = \"sd\"); each imputation bootstraps the donors")
  s1 <- if (k > 1L) 1L
  one <- timed("hotdeck_nn(m = 1)", function() hotdeck_nn(dk, "y", c("x1", "x2"), k = k, seed = s1), reps = 5L)
  twenty <- timed("hotdeck_nn(m = 20)", function() hotdeck_nn(dk, "y", c("x1", "x2"), k = k, m = 20, seed = 1),
                  reps = 3L)
  # the goal "m = 20 at most 20x m = 1" as the ratio 20 * t(m = 1) / t(m = 20) >= 1
  target(twenty, list(per_unit = 20 * one$per_unit, seconds = 20 * one$seconds,
                      contender = "20 x hotdeck_nn(m = 1)"), 1)
}

finish()
