# Column means and mean fill of a double matrix with missing values, against
# colMeans(na.rm = TRUE), matrixStats::colMeans2 and the base-R mean fill.
#
# Usage: Rscript bench/colutils.R

.f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
source(file.path(dirname(normalizePath(.f)), "common.R"))

nr <- scaled(5000000L, 500000L)
nc <- 4L
set.seed(71)
x <- matrix(rnorm(nr * nc, 10), nr, nc)
x[runif(length(x)) < 0.1] <- NA
cells <- length(x)
dll <- direct_dll()

workload("column means", sprintf("%d x %d double matrix, 10%% NA", nr, nc))
semantics("colMeans(na.rm = TRUE) and colMeans2 skip NA and NaN and sum in long double; ",
          "Zelbrant skips NA only and sums in double, in row order. The data hold no NaN, so ",
          "the means agree to rounding.")
fn <- entry_address("c_colMeans")
zk <- timed("Zelbrant c_colMeans kernel (no .C copies)",
            function(m) { .Call("direct_colmeans", fn, x, nr, nc, m, PACKAGE = dll); m },
            setup = function() double(nc), units = cells, unit_name = "cell", reps = 11L)
zc <- timed("Zelbrant c_colMeans (.C)",
            function() .C("c_colMeans", x = x, nrow = nr, ncol = nc, means = double(nc),
                          NAOK = TRUE, PACKAGE = "Zelbrant")$means,
            units = cells, unit_name = "cell", reps = 11L)
zf <- timed("Zelbrant col_means()", function() col_means(x), units = cells, unit_name = "cell", reps = 11L)
cm <- timed("colMeans(na.rm = TRUE)", function() colMeans(x, na.rm = TRUE), units = cells,
            unit_name = "cell", reps = 11L)
target(zk, cm, 1, why = "both make one pass over the matrix at the speed of memory; a gap of a few percent is the noise of a shared machine")
target(zf, cm, 0.5, why = "col_means() goes through .C, which copies the whole matrix before the kernel runs")
ratio_info(zc, cm, why = "the entry through .C, its copy of the matrix included")
check("col_means(), .C and kernel agree", identical(unname(zf$value), zc$value) && identical(zk$value, zc$value))
rd <- max_rel_diff(zc$value, cm$value)
check("Zelbrant against colMeans", rd < 1e-10, sprintf("largest relative difference %.2g", rd))
if (have("matrixStats")) {
  ms <- timed("matrixStats::colMeans2(na.rm = TRUE)", function() matrixStats::colMeans2(x, na.rm = TRUE),
              units = cells, unit_name = "cell", reps = 11L)
  ratio_info(zk, ms, why = "another compiled column mean, for reference")
  ratio_info(zf, ms, why = "another compiled column mean, for reference")
  rd <- max_rel_diff(zc$value, ms$value)
  check("Zelbrant against colMeans2", rd < 1e-10, sprintf("largest relative difference %.2g", rd))
} else missing_peer("matrixStats")

workload("mean fill", sprintf("%d x %d double matrix, 10%% NA", nr, nc))
semantics("the base-R fill replaces is.na() cells (NA and NaN) by colMeans(na.rm = TRUE); ",
          "Zelbrant replaces NA cells only. The data hold no NaN.")
fi <- entry_address("c_impute_mean")
zk <- timed("Zelbrant c_impute_mean kernel (in place, no .C copies)",
            function(y) { .Call("direct_colwise", fi, y, nr, nc, PACKAGE = dll); y },
            setup = function() x + 0, units = cells, unit_name = "cell", reps = 11L)
zc <- timed("Zelbrant c_impute_mean (.C)",
            function() .C("c_impute_mean", x = x, nrow = nr, ncol = nc, NAOK = TRUE,
                          PACKAGE = "Zelbrant")$x,
            units = cells, unit_name = "cell", reps = 11L)
zf <- timed("Zelbrant mean_fill()", function() mean_fill(x), units = cells, unit_name = "cell", reps = 11L)
df <- as.data.frame(x)
zd <- timed("Zelbrant impute_mean() on a data frame", function() impute_mean(df),
            units = cells, unit_name = "cell", reps = 11L)
base_fill <- function(x) {
  m <- colMeans(x, na.rm = TRUE)
  i <- which(is.na(x))
  x[i] <- m[(i - 1L) %/% nrow(x) + 1L]
  x
}
bf <- timed("base R: x[is.na(x)] <- colMeans(x, na.rm = TRUE)[col]", function() base_fill(x),
            units = cells, unit_name = "cell", reps = 11L)
target(zk, bf, 1, why = "the kernel makes two passes over the matrix (the means, then the fill), the base-R fill about as many")
target(zf, bf, 0.5, why = "mean_fill() goes through .C, which copies the whole matrix")
ratio_info(zc, bf, why = "the entry through .C, its copy of the matrix included")
ratio_info(zd, bf, why = "a data frame: the columns taken out and put back, and the record")
check("mean_fill(), .C and kernel agree", identical(as.vector(zf$value), as.vector(zc$value)) &&
        identical(as.vector(zk$value), as.vector(zc$value)))
rd <- max_rel_diff(zc$value, bf$value)
check("Zelbrant against the base-R fill", rd < 1e-10, sprintf("largest relative difference %.2g", rd))
check("impute_mean() fills the data frame as mean_fill() fills the matrix",
      isTRUE(all.equal(unname(as.matrix(as.data.frame(zd$value))), unname(zc$value), tolerance = 0)))

finish()
