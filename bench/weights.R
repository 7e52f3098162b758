# The cost of survey weights: every imputation method with and without
# `survey_weights`, on the same data in the same run, one thread.
#
# The data: `g` (100 classes; `g1k`, one class per 1,000 rows, for the
# allocation, whose problems grow with the square of a class), `x`, `y1`,
# `y2` standard normal, y1 and y2 20% missing, and a weight column `w`
# (standard exponential, 10% of the rows 0). Every call imputes y1 and y2
# by its class column with the method's defaults otherwise (the donor hot
# decks match on x, y1 and y2; the weight column is not among them), seed
# 1, and with weights `survey_weights = "w"`. The weights take rows of
# weight 0 out of the donors and, where the method defines it, weigh the
# draws, capacities or means (see each help page's "Survey weights").
#
# Usage: Rscript bench/weights.R [--full]

.f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
source(file.path(dirname(normalizePath(.f)), "common.R"))

weight_data <- function(n) {
  set.seed(1)
  d <- data.frame(g = sample.int(100L, n, replace = TRUE), g1k = sample.int(max(1L, n %/% 1000L), n, replace = TRUE),
                  x = stats::rnorm(n), y1 = stats::rnorm(n), y2 = stats::rnorm(n),
                  w = stats::rexp(n) * (stats::runif(n) > 0.1))
  d$y1[stats::runif(n) < 0.2] <- NA
  d$y2[stats::runif(n) < 0.2] <- NA
  d
}

calls <- list(
  "hotdeck_random()"            = function(d, sw) hotdeck_random(d, c("y1", "y2"), by = "g", seed = 1, threads = 1,
                                                                 survey_weights = sw),
  "hotdeck_random(\"abb\")"     = function(d, sw) hotdeck_random(d, c("y1", "y2"), by = "g", selection = "abb",
                                                                 seed = 1, threads = 1, survey_weights = sw),
  "hotdeck_nn()"                = function(d, sw) hotdeck_nn(d, c("y1", "y2"), by = "g", seed = 1, threads = 1,
                                                             survey_weights = sw),
  "hotdeck_alloc()"             = function(d, sw) hotdeck_alloc(d, c("y1", "y2"), by = "g1k", seed = 1,
                                                                survey_weights = sw),
  "hotdeck_pmm()"               = function(d, sw) hotdeck_pmm(d, c("y1", "y2"), by = "g", seed = 1, threads = 1,
                                                              survey_weights = sw),
  "impute_mean()"               = function(d, sw) impute_mean(d, c("y1", "y2"), by = "g", survey_weights = sw),
  "hotdeck_seq()"               = function(d, sw) hotdeck_seq(d, c("y1", "y2"), by = "g", survey_weights = sw)
)
# the columns each call sees: no other class column among the defaults
cols <- list("hotdeck_alloc()" = c("g1k", "x", "y1", "y2", "w"))

for (n in c(scaled(1e5, 1e4), scaled(1e6, 1e5))) {
  d <- weight_data(n)
  workload(sprintf("survey weights against none, %.0f rows", n),
           "y1, y2 20% missing by class; w exponential, 10% zeros; one thread; seed 1")
  for (nm in names(calls)) {
    dd <- d[if (is.null(cols[[nm]])) c("g", "x", "y1", "y2", "w") else cols[[nm]]]
    f <- calls[[nm]]
    none <- timed(paste(nm, "without weights"), function() f(dd, NULL), units = n, unit_name = "row", reps = 3L)
    with <- timed(paste(nm, "survey_weights = \"w\""), function() f(dd, "w"), units = n, unit_name = "row",
                  reps = 3L)
    ratio_info(with, none, why = "the cost of the weights: the donors' view, weighted draws, capacities or sums")
    if (!inherits(with$value, "zelbrant_mi")) {
      zero <- which(dd$w == 0)
      check(sprintf("%s: no donor of weight 0", nm), !any(imputation(with$value)$donor %in% zero))
    }
  }
}
finish()
