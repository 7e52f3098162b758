# Sequential (carry-forward) fills down the columns of matrices: seq_fill(),
# seq_fill_by().

# Unchecked calls of the native entries, which fill `y` in place. `y` must
# be a double or integer matrix that nothing else refers to, as
# .private_copy() makes one; it cannot be coerced here, since the fill would
# then go into a copy and be lost. The other arguments are coerced to the
# storage types the entries read: `start` and `missing` (ncol(y) values, or
# one per fill column) to the type of `y`, the 0-based column indices `by`
# and `fill` to integers.
.nat_seq_fill_in_place <- function(y, start, missing) {
  if (is.double(y) && is.matrix(y)) {
    .Call("SeqHD_REAL", y, as.double(start), as.double(missing), PACKAGE = "Zelbrant")
  } else if (is.integer(y) && is.matrix(y)) {
    .Call("SeqHD_INTEGER", y, as.integer(start), as.integer(missing), PACKAGE = "Zelbrant")
  } else {
    stop("internal: a sequential fill needs a double or integer matrix")
  }
  invisible(y)
}

.nat_seq_fill_by_in_place <- function(y, by, fill, start, missing) {
  if (!(is.integer(y) && is.matrix(y))) stop("internal: a class-wise fill needs an integer matrix")
  .Call("CPS_SeqHD_INTEGER", y, as.integer(by), as.integer(fill), as.integer(start),
        as.integer(missing), PACKAGE = "Zelbrant")
  invisible(y)
}

# A copy of `x` with storage type `type` that nothing else refers to. A change
# of storage type always allocates a new object, so only a matrix that keeps
# its type needs an explicit deep copy.
.private_copy <- function(x, type) {
  if (typeof(x) == type) return(.Call("deepcopy_c", x, PACKAGE = "Zelbrant"))
  storage.mode(x) <- type
  x
}

#' Sequential hot deck down the columns of a matrix
#'
#' Fills the missing cells of each column with the value of the nearest
#' observed cell above them, carrying the last observed value forward; cells
#' above the first observed one receive the column's start value.
#'
#' A cell is missing when it equals its column's missing code. For double
#' matrices a missing code of `NA` marks exactly the `NA` cells (an ordinary
#' `NaN` is an observed value and is carried on); any other code is compared
#' by `==`, so `0` also marks `-0`. With a code other than `NA`, `NA` cells
#' are observed values: they stay, and code cells below them receive `NA`.
#'
#' Integer and logical matrices compare cells with the code exactly, `NA`
#' included. Logical matrices take logical start values and codes.
#'
#' With `through = TRUE` the matrix is filled as one long column, in storage
#' order: the value carried out of the bottom of one column fills the missing
#' cells at the top of the next, and only the first column starts from
#' `start`. `seq_fill(x, start = 0, through = TRUE)` is the classic
#' whole-matrix carry from 0.
#'
#' @param x A double, integer or logical matrix; rows are filled in their
#'   order.
#' @param start The start value of each column: one value for all or one per
#'   column (a single value when `through = TRUE`), of the kind of `x`. `NA`
#'   leaves leading missing cells `NA`.
#' @param missing The missing code of each column, in the same form as
#'   `start`.
#' @param through Carry one value through the whole matrix instead of
#'   column by column.
#' @return A filled copy of `x`, with its storage type and attributes; the
#'   object passed in is never changed.
#' @seealso [seq_fill_by()] to fill within classes of rows.
#' @examples
#' x <- cbind(a = c(NA, 2.75, NA, -3.5, NA), b = c(-9, 1.5, -9, NA, -9))
#' seq_fill(x)
#' seq_fill(x, start = c(10.5, 7.25), missing = c(NA, -9))
#'
#' # Integer matrices take whole-number codes.
#' seq_fill(matrix(c(NA, 1L, NA, 4L, NA, NA), 3), start = 0)
#'
#' # One carried value through both columns.
#' seq_fill(cbind(c(NA, 2.5, NA, NA), c(NA, NA, 7.25, NA)), start = 0, through = TRUE)
#' @export
seq_fill <- function(x, start = NA, missing = NA, through = FALSE) {
  check_numeric_matrix(x)
  check_flag(through, "through")
  type <- typeof(x)
  n <- if (through) 1L else ncol(x)
  start <- as_fill_values(start, n, "start", type)
  missing <- as_fill_values(missing, n, "missing", type)
  if (length(x) == 0L) return(x)

  y <- .private_copy(x, if (type == "logical") "integer" else type)
  if (through) {
    dim(y) <- c(length(y), 1L)
    .nat_seq_fill_in_place(y, start, missing)
    attributes(y) <- attributes(x)
  } else {
    .nat_seq_fill_in_place(y, start, missing)
  }
  if (type == "logical") storage.mode(y) <- "logical"
  y
}

#' Sequential hot deck within classes of rows
#'
#' Fills the missing cells of chosen columns of an integer (or logical)
#' matrix with the value of the nearest earlier row of the same class. Rows
#' with equal values in all the class columns `by` form a class, `NA`
#' counting as one value; each class starts from the start values.
#'
#' A cell is missing when it equals its column's missing code exactly, `NA`
#' included. A column may be both a class column and a fill column: rows are
#' put into classes by the values they had before the fill. With no class
#' columns the whole matrix is one class, as in [seq_fill()].
#'
#' @param x An integer or logical matrix; rows are filled in their order.
#'   Codes of factors (see [as.integer()]) work as integers.
#' @param by The class columns: column numbers, a logical vector with one
#'   element per column, or column names; `NULL` or empty for none.
#' @param variables The columns to fill, in the same forms; `NULL` for every
#'   column that is not in `by`. Each column may be listed once.
#' @param start The start value of each fill column: one value for all or
#'   one per column of `variables`, whole numbers (logical values for a logical
#'   matrix) or `NA`.
#' @param missing The missing code of each fill column, in the same form as
#'   `start`.
#' @return A filled copy of `x`, with its storage type and attributes; the
#'   object passed in is never changed.
#' @seealso [seq_fill()].
#' @examples
#' x <- cbind(class = c(1L, 2L, 1L, 2L, 1L), value = c(5L, NA, NA, 8L, NA))
#' seq_fill_by(x, by = "class")
#' seq_fill_by(x, by = 1, start = 0)
#'
#' # Two class columns, missing cells coded -1.
#' y <- rbind(c(1, 1, -1, 5), c(1, 2, -1, -1), c(1, 1, -1, -1), c(2, 1, 8, -1),
#'            c(1, 2, 3, 4), c(1, 2, -1, -1), c(2, 1, -1, 9))
#' storage.mode(y) <- "integer"
#' seq_fill_by(y, by = 1:2, start = c(100, 200), missing = -1)
#' @export
seq_fill_by <- function(x, by, variables = NULL, start = NA, missing = NA) {
  check_numeric_matrix(x, types = c("integer", "logical"))
  by <- if (is.null(by)) integer() else as_index(by, ncol(x), "by", colnames(x))
  fill <- if (is.null(variables)) setdiff(seq_len(ncol(x)), by)
          else as_index(variables, ncol(x), "variables", colnames(x))
  if (anyDuplicated(fill)) {
    stop_arg("variables", "distinct columns", sprintf("column %d twice", fill[anyDuplicated(fill)]))
  }
  type <- typeof(x)
  start <- as_fill_values(start, length(fill), "start", type, "fill column")
  missing <- as_fill_values(missing, length(fill), "missing", type, "fill column")
  # The native fill builds its first class from row 1, so it needs one.
  if (nrow(x) == 0L || length(fill) == 0L) return(x)

  y <- .private_copy(x, "integer")
  .nat_seq_fill_by_in_place(y, by - 1L, fill - 1L, start, missing)
  if (type == "logical") storage.mode(y) <- "logical"
  y
}
