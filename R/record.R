# The record that every imputation function attaches to its result: which
# cells were missing, which were filled and from which donor row, the method
# and its settings (attach_imputation()); the fingerprint of the data it
# describes (stamp_record()), checked before it is read (get_record()); and
# its reader, imputation(). Printing and plots are in R/report.R.

attach_imputation <- function(x, method, settings, cells) {
  rownames(cells) <- NULL
  attr(x, "imputation") <- structure(
    list(method = method, settings = Filter(Negate(is.null), settings), cells = cells),
    class = "zelbrant_imputation")
  x
}

get_record <- function(x, arg = "x") {
  if (inherits(x, "zelbrant_imputation")) return(x)
  rec <- attr(x, "imputation", exact = TRUE)
  if (!inherits(rec, "zelbrant_imputation")) {
    stop_arg(arg, "the result of an imputation function such as `hotdeck_nn()`",
             sprintf("%s without an imputation record", describe(x)))
  }
  if (!is.null(rec$fingerprint) && !same_fingerprint(x, rec)) {
    stop_arg(arg, "the data set that its imputation record describes",
             paste("one whose rows or values changed after the imputation (sorted, filtered or edited);",
                   "impute with `flags = TRUE` for flag columns that travel with the rows"))
  }
  rec
}

# What a record is checked against before it is used: the row count, and the
# values (and row names) at every recorded row and at up to 64 rows spread
# over the data, per recorded variable. Sorting, filtering or editing the
# data after the imputation changes them, and the record then no longer
# says which cells were filled.
stamp_record <- function(rec, x) {
  n <- nrow(x)
  rec$fingerprint <- fingerprint(x, rec$cells, unique(round(seq(1, n, length.out = min(n, 64L)))))
  rec
}

same_fingerprint <- function(x, rec) {
  if (!is.data.frame(x) && !is.matrix(x)) return(FALSE)
  now <- tryCatch(fingerprint(x, rec$cells, rec$fingerprint$probe), error = function(e) NULL)
  identical(now, rec$fingerprint)
}

fingerprint <- function(x, cells, probe) {
  n <- nrow(x)
  if (length(probe) && max(probe) > n) return(list(n = n))
  names <- column_names(x)
  vars <- unique(cells$variable)
  values <- lapply(vars, function(v) {
    j <- which(names == v)
    if (length(j) != 1L) return(NULL)
    unclass(get_column(x, j)[c(cells$row[cells$variable == v], probe)])
  })
  rn <- if (is.data.frame(x)) {
    if (.row_names_info(x) > 0L) row.names(x)[probe]
  } else if (!is.null(rownames(x))) rownames(x)[probe]
  list(n = n, probe = probe, values = values, rownames = rn)
}

#' What an imputation did
#'
#' Reads the record that every imputation function attaches to its result.
#'
#' The record names cells by row number, so it describes the result only as
#' it came back. It keeps the row count and the values at the recorded rows
#' (and at some rows spread over the data), and `imputation()` checks them
#' first: a result that was sorted, filtered or edited since is refused with
#' an error rather than read wrongly. Columns added later do no harm. To
#' keep track of imputed cells through such steps, impute with
#' `flags = TRUE`.
#'
#' @param x The result of [hotdeck_nn()], [hotdeck_alloc()], [hotdeck_seq()]
#'   or [impute_mean()], or its `"imputation"` attribute.
#' @return A data frame with one row per cell that was missing in the chosen
#'   variables: `row` (the row number), `variable` (the column name), `donor`
#'   (the row whose value the cell received, `NA` for a mean or a start value
#'   and for cells left missing) and `filled` (`FALSE` for cells that stay
#'   missing). The method and its settings are in the attribute, printed by
#'   `print(attr(x, "imputation"))`.
#' @seealso [plot_imputation()]
#' @export
#' @examples
#' x <- hotdeck_nn(airquality)
#' head(imputation(x))
#' attr(x, "imputation")
imputation <- function(x) {
  get_record(x)$cells
}
