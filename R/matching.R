# Nearest-donor matching and value transfer: match_donors(), transfer_values().

# Unchecked calls of the native entries. Arguments are coerced to the
# storage types the entries read (no copy where they have them already);
# indices are 0-based.

# `dist` a double donors x recipients matrix, `order` the 0-based columns in
# serving order, `limit` nrow(dist) double limits (DBL_MAX for "no limit").
# Returns list(match = 1-based donor per column, 0 for none; limit = the
# consumed limits).
.nat_match <- function(dist, order, limit) {
  dist <- as_storage(dist, "double")
  order <- as.integer(order)
  r <- .C("c_match_d_r", match = integer(ncol(dist)), dist = dist,
          recipients = order, donor_limit = as.double(limit), n_donors = nrow(dist),
          n_recipients = length(order), NAOK = TRUE, PACKAGE = "Zelbrant")
  list(match = r$match, limit = r$donor_limit)
}

# `x` a double matrix; `recipients`, `donors` parallel 0-based row indices.
.nat_transfer <- function(x, recipients, donors) {
  x <- as_storage(x, "double")
  recipients <- as.integer(recipients)
  .C("c_impute_NN_HD", x = x, nrow = nrow(x), ncol = ncol(x),
     recipients = recipients, n_recipients = length(recipients),
     donors = as.integer(donors), NAOK = TRUE, PACKAGE = "Zelbrant")$x
}

#' Nearest available donor for each recipient
#'
#' Serves the recipients (columns of a distance matrix) one after another and
#' gives each the nearest donor (row) that may still be used, counting every
#' choice against the donor's usage limit.
#'
#' For each recipient in `order`, the donor with the smallest distance among
#' those whose limit is still above 0 is chosen; ties go to the donor that
#' comes first. Distances of `NA`, `NaN`, `Inf` and `.Machine$double.xmax`
#' (the mark of [donor_distances()] for a pair without a usable variable) are
#' never chosen; a recipient that finds no other donor gets `NA`. The
#' matching is greedy: a recipient served earlier keeps its nearest donor even
#' when a later one is nearer to it, so the result depends on `order`.
#'
#' @param dist A numeric matrix of distances, one row per donor and one column
#'   per recipient, as [donor_distances()] returns it.
#' @param donor_limit How many recipients each donor may serve: one value
#'   for all donors or one per row of `dist`, whole numbers of at least 0, or
#'   `Inf` (also `.Machine$double.xmax`) for no limit.
#' @param order The recipients in the order in which they are served: column
#'   numbers, a logical vector with one element per column, or column names.
#'   `NULL` serves every column from first to last. Columns left out get `NA`;
#'   a column listed twice is served twice, and a later service that finds a
#'   donor replaces the earlier one.
#' @return A list with
#'   \item{donor}{an integer vector with one element per column of `dist`,
#'     named by its column names: the row of `dist` of the chosen donor, or
#'     `NA`;}
#'   \item{donor_limit}{the limits left after the matching, named by the row
#'     names of `dist`, `Inf` for no limit; pass them to a later call to go on
#'     counting.}
#' @seealso [donor_distances()], [transfer_values()].
#' @examples
#' dist <- rbind(c(1, 2, 3), c(1, 0.5, 3), c(2, 2, 9))
#' match_donors(dist)
#' match_donors(dist, donor_limit = 1)
#' match_donors(dist, donor_limit = c(1, 1, Inf), order = 3:1)
#'
#' # Limits carry over from one batch of recipients to the next.
#' first <- match_donors(dist[, 1:2], donor_limit = 1)
#' match_donors(dist[, 3, drop = FALSE], first$donor_limit)
#' @export
match_donors <- function(dist, donor_limit = Inf, order = NULL) {
  check_numeric_matrix(dist, "dist", c("double", "integer"))
  limit <- as_limits(donor_limit, nrow(dist), "donor_limit")
  order <- if (is.null(order)) seq_len(ncol(dist))
           else as_index(order, ncol(dist), "order", colnames(dist))

  donor <- rep(NA_integer_, ncol(dist))
  if (nrow(dist) > 0L && length(order) > 0L) {
    r <- .nat_match(dist, order - 1L, limit)
    served <- r$match > 0L
    donor[served] <- r$match[served]
    limit <- r$limit
  }
  limit[limit == .dbl_max] <- Inf
  names(donor) <- colnames(dist)
  names(limit) <- rownames(dist)
  list(donor = donor, donor_limit = limit)
}

#' Copy donor values into recipients' missing cells
#'
#' For each pair of a recipient row and a donor row, copies the donor's value
#' into every `NA` cell of the recipient, column by column. Cells that hold a
#' value (an ordinary `NaN` included) are left as they are.
#'
#' Pairs are taken in the given order within each column, so a donor row that
#' was itself filled by an earlier pair passes on the value it has just
#' received. A recipient listed in several pairs takes, in each column, the
#' value of its first donor that has one there.
#'
#' @param x A numeric matrix. Integer and logical matrices keep their storage
#'   type.
#' @param recipients Rows of `x` to fill: row numbers, a logical vector with
#'   one element per row, or row names.
#' @param donors The donor row of each recipient, in the same forms, one per
#'   recipient.
#' @return `x` with the recipients' `NA` cells filled; the object passed in is
#'   not changed.
#' @seealso [donor_distances()], [match_donors()].
#' @examples
#' x <- rbind(c(1, 10), c(2, NA), c(NA, 40), c(3, 30))
#' transfer_values(x, recipients = c(2, 3), donors = c(1, 4))
#'
#' # Donors chosen by nearest-donor matching, as rows of `x`.
#' complete <- which(rowSums(is.na(x)) == 0)
#' incomplete <- which(rowSums(is.na(x)) > 0)
#' m <- match_donors(donor_distances(x, complete, incomplete))
#' transfer_values(x, incomplete, complete[m$donor])
#' @export
transfer_values <- function(x, recipients, donors) {
  check_numeric_matrix(x)
  recipients <- as_index(recipients, nrow(x), "recipients", rownames(x))
  donors <- as_index(donors, nrow(x), "donors", rownames(x))
  if (length(donors) != length(recipients)) {
    stop_arg("donors", sprintf("as many rows as `recipients` (%d)", length(recipients)),
             sprintf("%.0f", as.double(length(donors))))
  }
  if (length(recipients) == 0L || ncol(x) == 0L) return(x)
  y <- .nat_transfer(x, recipients - 1L, donors - 1L)
  as_storage(y, typeof(x))
}
