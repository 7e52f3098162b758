# Child of allocation.R, run under /usr/bin/time -v so that the peak memory
# of this R process alone is measured: hotdeck_alloc() on one class of
# N_DONORS complete donors, each with capacity enough to serve N_RECIPIENTS
# recipients together, or ("setup") only the data and the matching matrix,
# for the baseline.
#
# Usage: Rscript bench/allocation-memory.R N_DONORS N_RECIPIENTS impute|setup

.f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
source(file.path(dirname(normalizePath(.f)), "common.R"))

a <- commandArgs(TRUE)
nd <- as.integer(a[1])
nr <- as.integer(a[2])
set.seed(3)
k <- 5L
d <- as.data.frame(matrix(rnorm((nd + nr) * k), nd + nr, k))
d$y <- c(rnorm(nd), rep(NA, nr))
if (identical(a[3], "impute")) {
  y <- hotdeck_alloc(d, "y", capacity = ceiling(nr / nd))
  stopifnot(!anyNA(y$y))
} else {
  x <- as.matrix(d[paste0("V", seq_len(k))])
  miss <- is.na(d$y)
}
