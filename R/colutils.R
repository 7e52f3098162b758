# Column utilities: col_means(), mean_fill(), na_flags(), weight_columns().

# Unchecked calls of the native entries. Each coerces its arguments to the
# storage types the entry reads, without a copy where they have them
# already: `x` to a double matrix (possibly with zero rows or columns),
# `weights` (ncol(x) of them) to doubles. Each returns a new object; the
# caller's `x` is never written, since .C copies its arguments.
.nat_col_means <- function(x) {
  x <- as_storage(x, "double")
  .C("c_colMeans", x = x, nrow = nrow(x), ncol = ncol(x),
     means = double(ncol(x)), NAOK = TRUE, PACKAGE = "Zelbrant")$means
}

.nat_mean_fill <- function(x) {
  x <- as_storage(x, "double")
  .C("c_impute_mean", x = x, nrow = nrow(x), ncol = ncol(x),
     NAOK = TRUE, PACKAGE = "Zelbrant")$x
}

.nat_na_flags <- function(x) {
  x <- as_storage(x, "double")
  .C("c_test_NA", x = x, nrow = nrow(x), ncol = ncol(x),
     NAOK = TRUE, PACKAGE = "Zelbrant")$x
}

.nat_reweight <- function(x, weights) {
  x <- as_storage(x, "double")
  .C("reweight_data", data = x, nrow = nrow(x), ncol = ncol(x),
     weights = as.double(weights), NAOK = TRUE, PACKAGE = "Zelbrant")$data
}

#' Column means and mean imputation
#'
#' `col_means()` computes the mean of the values of each column of a numeric
#' matrix, leaving out `NA` cells; `mean_fill()` replaces each `NA` cell by
#' the mean of its column.
#'
#' Only `NA` counts as missing: an ordinary `NaN` is a value, so a column that
#' holds one has the mean `NaN` (where `colMeans(x, na.rm = TRUE)` would drop
#' it). A column without any value, and every column of a matrix without rows,
#' has the mean `NaN`, and `mean_fill()` writes `NaN` into the `NA` cells of
#' such a column.
#'
#' @param x A numeric matrix. Integer and logical matrices are used as
#'   doubles.
#' @return `col_means()`: a double vector with one mean per column, named by
#'   the column names of `x`. `mean_fill()`: `x` as a double matrix with its
#'   attributes, the `NA` cells filled; the object passed in is not changed.
#' @seealso [na_flags()] to see which cells were missing.
#' @examples
#' x <- cbind(a = c(1, NA, 4), b = c(NA, NA, NA), c = c(2, NaN, NA))
#' col_means(x)
#' mean_fill(x)
#' @export
col_means <- function(x) {
  check_numeric_matrix(x)
  m <- .nat_col_means(x)
  names(m) <- colnames(x)
  m
}

#' @rdname col_means
#' @export
mean_fill <- function(x) {
  check_numeric_matrix(x)
  .nat_mean_fill(x)
}

#' Flag the missing cells of a matrix
#'
#' Tells which cells of a numeric matrix are `NA`, R's missing value. Unlike
#' [is.na()], an ordinary `NaN` is not flagged: it is a value to the
#' functions of this package.
#'
#' @param x A numeric matrix.
#' @return A logical matrix of the shape and dimnames of `x`, `TRUE` exactly
#'   where `x` is `NA`.
#' @examples
#' x <- matrix(c(1, NA, NaN, 0, NA, 7), 2)
#' na_flags(x)
#' is.na(x)
#' @export
na_flags <- function(x) {
  check_numeric_matrix(x)
  # A comparison keeps dim and dimnames and is twice as fast as a change of
  # storage mode.
  .nat_na_flags(x) == 1
}

#' Weight the columns of a matrix
#'
#' Multiplies each column (variable) of a numeric matrix by a weight of its
#' own, so that variables count more or less in [donor_distances()], or
#' count alike when they lie on different scales. `NA` cells stay `NA`.
#'
#' @param x A numeric matrix. Integer and logical matrices are used as
#'   doubles.
#' @param weights Finite, non-negative weights, one per column of `x`.
#' @return `x` as a double matrix with its attributes, each column multiplied
#'   by its weight; the object passed in is not changed.
#' @examples
#' x <- cbind(height = c(1.62, 1.80, NA), weight = c(58, 81, 70))
#' weight_columns(x, c(100, 1))
#'
#' # Columns scaled to unit standard deviation.
#' weight_columns(x, 1 / apply(x, 2, sd, na.rm = TRUE))
#' @export
weight_columns <- function(x, weights) {
  check_numeric_matrix(x)
  check_weights(weights, ncol(x))
  if (length(x) == 0L) return(as_storage(x, "double"))
  .nat_reweight(x, weights)
}
