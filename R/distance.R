# Donor-recipient distance matrices: donor_distances().

# Unchecked call of the native distances. Arguments are coerced to the
# storage types the entries read (no copy where they have them already):
# `x` a double matrix, `donors` and `recipients` 0-based integer row
# indices, `p` a double (used by "power" only); `method` is one of
# "absolute", "squared", "power", "chebyshev". Returns the
# length(donors) x length(recipients) matrix with `dimnames`. The zeroed
# output goes in with its dim and dimnames: .C keeps attributes, and setting
# them afterwards would copy the whole matrix.
#
# `count`, one per column of `x` (NULL for all 1), says how many variables a
# column stands for: a nominal variable spans several indicator columns, of
# which only the first counts. With a count other than 1 the distances come
# from the search library's counted routine, whose arithmetic is the
# entries' with counts in place of columns.
.nat_dist <- function(x, donors, recipients, method, p = 1, dimnames = NULL, count = NULL) {
  x <- as_storage(x, "double")
  donors <- as.integer(donors)
  recipients <- as.integer(recipients)
  nd <- length(donors)
  nr <- length(recipients)
  if (!is.null(count) && any(count != 1L)) {
    p <- switch(method, absolute = 1, squared = 2, power = as.double(p), chebyshev = 1)
    dist <- .Call(C_dist_counted$address, x, as.integer(count), donors, recipients,
                  method == "chebyshev", p)
    if (!is.null(dimnames)) dimnames(dist) <- dimnames
    return(dist)
  }
  dist <- matrix(0, nd, nr, dimnames = dimnames)
  if (method == "chebyshev") {
    .C("c_dist_hot_deck_tscheb", dist = dist, data = x,
       nrow = nrow(x), ncol = ncol(x), donors = donors, recipients = recipients,
       n_donors = nd, n_recipients = nr, NAOK = TRUE, PACKAGE = "Zelbrant")$dist
  } else {
    p <- switch(method, absolute = 1, squared = 2, power = as.double(p))
    .C("c_dist_hot_deck", dist = dist, data = x,
       nrow = nrow(x), ncol = ncol(x), donors = donors, recipients = recipients,
       n_donors = nd, n_recipients = nr, p = p, NAOK = TRUE, PACKAGE = "Zelbrant")$dist
  }
}

.distance_methods <- c("absolute", "squared", "power", "chebyshev")

#' Distances between donor and recipient rows
#'
#' Computes the distance between every chosen donor row and every chosen
#' recipient row of a data matrix, over the variables (columns) in which both
#' rows have a value. The result is the input of [match_donors()] and, as a
#' cost matrix, of [allocate_donors()].
#'
#' A variable is usable for a pair of rows when neither value is `NA`; an
#' ordinary `NaN` is a value, not a missing one. With `d` the difference of
#' the two values in a usable variable and `m` the number of usable variables:
#'
#' * `"absolute"`: the sum of `|d|`;
#' * `"squared"`: the sum of `d^2`;
#' * `"power"`: the sum of `|d|^p`;
#' * `"chebyshev"`: the largest `|d|`.
#'
#' The three sums are scaled up to all variables, multiplied by
#' `ncol(x) / m`, so that pairs with fewer usable variables are not made to
#' look closer; no root is taken. The Chebyshev distance is not scaled. A pair
#' without any usable variable gets `.Machine$double.xmax`, which
#' [match_donors()] never chooses and [allocate_donors()] uses only as a last
#' resort. A `NaN` difference makes a sum `NaN` and is ignored by the
#' Chebyshev distance.
#'
#' @param x A numeric matrix: observations in rows, variables in columns.
#'   Integer and logical matrices are used as doubles.
#' @param donors,recipients Rows of `x`: row numbers, a logical vector with
#'   one element per row, or row names. A row may be listed more than once
#'   and may be both a donor and a recipient.
#' @param method The metric, one of `"absolute"`, `"squared"`, `"power"` and
#'   `"chebyshev"`; may be abbreviated.
#' @param p The exponent of `method = "power"`, a finite number; `NULL`
#'   for the other methods.
#' @return A double matrix with one row per donor and one column per
#'   recipient. Its dimnames are the row names of `x` for the chosen rows, or
#'   their row numbers when `x` has no row names.
#' @seealso [match_donors()], [allocate_donors()], [weight_columns()] to
#'   give variables different weights.
#' @examples
#' x <- rbind(c(1, 2, 3), c(2, NA, 5), c(4, 6, NA), c(0.5, 1.5, 10))
#' donor_distances(x, donors = c(1, 2, 4), recipients = 3)
#' donor_distances(x, c(1, 2, 4), 3, method = "chebyshev")
#' donor_distances(x, c(1, 2, 4), 3, method = "power", p = 3)
#'
#' # Logical selections: complete rows donate to incomplete ones.
#' complete <- rowSums(is.na(x)) == 0
#' donor_distances(x, complete, !complete, method = "squared")
#' @export
donor_distances <- function(x, donors, recipients,
                            method = c("absolute", "squared", "power", "chebyshev"),
                            p = NULL) {
  check_numeric_matrix(x)
  donors <- as_index(donors, nrow(x), "donors", rownames(x))
  recipients <- as_index(recipients, nrow(x), "recipients", rownames(x))
  method <- check_method(method, .distance_methods)
  p <- check_exponent(p, method)
  check_cells(length(donors), length(recipients), "recipients", "donors")

  labels <- function(i) if (is.null(rownames(x))) as.character(i) else rownames(x)[i]
  dn <- list(labels(donors), labels(recipients))
  if (length(donors) == 0L || length(recipients) == 0L) {
    return(matrix(double(), length(donors), length(recipients), dimnames = dn))
  }
  .nat_dist(x, donors - 1L, recipients - 1L, method, p, dn)
}
