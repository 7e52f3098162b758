# Column utilities: column means, mean fill, NA flags, column weights.

# Unchecked calls of the native entries. Arguments arrive coerced: `x` a
# double matrix (possibly with zero rows or columns), `weights` a double
# vector of length ncol(x). Each returns a new object; the caller's `x`
# is never written, since .C copies its arguments.
.nat_col_means <- function(x) {
  .C("c_colMeans", x = x, nrow = nrow(x), ncol = ncol(x),
     means = double(ncol(x)), NAOK = TRUE, PACKAGE = "Zelbrant")$means
}

.nat_mean_fill <- function(x) {
  .C("c_impute_mean", x = x, nrow = nrow(x), ncol = ncol(x),
     NAOK = TRUE, PACKAGE = "Zelbrant")$x
}

.nat_na_flags <- function(x) {
  .C("c_test_NA", x = x, nrow = nrow(x), ncol = ncol(x),
     NAOK = TRUE, PACKAGE = "Zelbrant")$x
}

.nat_reweight <- function(x, weights) {
  .C("reweight_data", data = x, nrow = nrow(x), ncol = ncol(x),
     weights = weights, NAOK = TRUE, PACKAGE = "Zelbrant")$data
}
