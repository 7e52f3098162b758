# The sequential hot deck: carry-forward fills over whole columns or within
# classes, on row codes, so that the record names every donor row.

#' Sequential hot deck
#'
#' Fills each missing cell with the last observed value above it in its
#' column, walking the rows from first to last, either over whole columns or
#' within classes of rows.
#'
#' Rows are taken in the order of the data: sort the data first to fill in
#' another order. With `by`, rows that hold equal values in every class column
#' form a class (`NA` is a class value of its own, and the class columns may be
#' of any type), and a missing cell takes the last observed value of its own
#' class only. Missing cells before the first observed value of a column (or
#' of a class) have no donor; they take the column's start value, or stay
#' missing when there is none.
#'
#' Numeric, integer, logical, factor and character columns can be filled;
#' each keeps its type, levels and attributes. The fill works on row numbers:
#' the carried row of every cell is found by one native pass over an integer
#' matrix of row codes, so the record names the donor row of every filled
#' cell.
#'
#' @inheritSection hotdeck_nn Missing values
#' @inheritSection hotdeck_nn Data frames, tibbles and data.tables
#' @inheritParams hotdeck_nn
#' @param variables The columns to fill, by name, position or logical mask,
#'   or a formula `lhs ~ 1 | classes` (see [hotdeck_nn()]). By default every
#'   column that is not a class column.
#' @param by Class columns, by name, position or logical mask, or `NULL` for
#'   none.
#' @param ... Not used: every argument after `by` must be named in full,
#'   and anything given here is an error that names it (and the argument it
#'   was probably meant for).
#' @param start Start values for the cells above the first observed value:
#'   `NULL` (such cells stay missing), or a list or vector with one value for
#'   every variable, or one value for all, each of a kind its column holds
#'   (an integer column keeps its type). An `NA` or `NaN` entry leaves that
#'   column's leading cells missing.
#' @return `data` with the missing cells filled, of the same kind and with the
#'   same names, types and attributes, and an `"imputation"` attribute that
#'   records the imputed cells and their donor rows (see [imputation()]).
#'   A warning tells how many cells stay missing, also when none could be
#'   filled.
#' @family imputation methods
#' @export
#' @examples
#' x <- data.frame(g = c("a", "b", "a", "b", "a"),
#'                 v = c(1, NA, NA, 4, NA),
#'                 f = factor(c(NA, "lo", "hi", NA, NA)))
#' hotdeck_seq(x, c("v", "f"), start = list(0, "lo"))
#' y <- hotdeck_seq(x, by = "g")
#' y
#' imputation(y)
hotdeck_seq <- function(data, variables = NULL, by = NULL, ..., start = NULL,
                        flags = FALSE, nan = c("missing", "value")) {
  check_dots("hotdeck_seq", ...)
  dset <- dataset_in(data, variables, by = by, nan = nan, flags = flags, uses_match_on = FALSE)
  data <- dset$data
  check_data(data)
  n <- nrow(data)
  sel <- select_vars_by(data, dset$variables, dset$by, "fill")
  vars <- sel$vars
  by <- sel$by
  start <- check_start(start, data, vars)
  if (n >= .max_elements) stop_arg("data", sprintf("a data set of fewer than %d rows", .max_elements),
                                   sprintf("one of %.0f rows", n))
  nb <- if (length(by)) 1L else 0L
  if (as.double(n) * (nb + length(vars)) > .max_elements) {
    stop_arg("data", sprintf("small enough for %d cells of row codes", .max_elements),
             sprintf("one needing %.0f", as.double(n) * (nb + length(vars))))
  }
  names <- column_names(data)

  # Row codes: the row number where a cell is observed, NA where it is
  # missing, n + 1 standing for the start value. Carrying the codes forward
  # carries each column's (or class's) last observed row. With classes, the
  # class of each row goes in as column 1 before the codes. The matrix is
  # built here and nothing else refers to it, so it is filled in place.
  miss <- missing_matrix(data, vars)
  at <- which(miss) + nb * n
  filled <- matrix(seq_len(n), n, nb + length(vars))
  filled[at] <- NA_integer_
  # A NaN start is no start, as NA is: it would be a filled cell that is.na().
  has_start <- !vapply(start, function(s) is.null(s) || is.na(s), logical(1))
  start_code <- ifelse(has_start, n + 1L, NA_integer_)
  no_code <- rep(NA_integer_, length(vars))
  if (nb) {
    filled[, 1L] <- class_ids(data, by)
    .nat_seq_fill_by_in_place(filled, 0L, seq_along(vars), start_code, no_code)
  } else {
    .nat_seq_fill_in_place(filled, start_code, no_code)
  }

  rows <- missing_rows(miss)
  code <- lapply(seq_along(vars), function(k) {
    c <- filled[rows[[k]], nb + k]
    c[which(c > n)] <- 0L
    c
  })
  settings <- list(by = if (length(by)) names[by] else NULL,
                   start = if (any(has_start)) stats::setNames(start, names[vars]) else NULL)
  rec <- new_record("sequential hot deck", settings, names[vars], rows, code)
  check_filled(rec, "no earlier value in the column or class, and no start value")

  cols <- lapply(seq_along(vars), function(k) {
    v <- get_column(data, vars[k])
    rows <- which(miss[, k])
    src <- filled[rows, nb + k]
    take <- !is.na(src) & src <= n
    v[rows[take]] <- v[src[take]]
    at_start <- !is.na(src) & src > n
    if (any(at_start)) v[rows[at_start]] <- start[[k]]
    v
  })
  out <- set_columns(data, vars, cols)
  dataset_out(dset, attach_imputation(out, rec), vars)
}

# One start value per variable, each of a kind its column can hold.
check_start <- function(start, data, vars) {
  k <- length(vars)
  if (is.null(start)) return(vector("list", k))
  if (!is.atomic(start) && !is.list(start) || is.data.frame(start)) {
    stop_arg("start", "a list or vector of start values", describe(start))
  }
  if (length(start) == 1L) start <- rep(list(start[[1L]]), k) else start <- as.list(start)
  if (length(start) != k) {
    stop_arg("start", sprintf("of length 1 or %d (one value per variable)", k),
             sprintf("length %.0f", as.double(length(start))))
  }
  names <- column_names(data)
  for (i in seq_len(k)) {
    s <- start[[i]]
    v <- get_column(data, vars[i])
    if (is.null(s)) next
    ok <- is.atomic(s) && length(s) == 1L
    if (ok && !is.na(s)) {
      ok <- if (is.factor(v)) as.character(s) %in% levels(v)
            else if (is.character(v)) is.character(s) || is.factor(s)
            else if (is.logical(v)) is.logical(s)
            else if (is.object(v)) inherits(s, class(v)[1L])
            else if (is.integer(v)) is.numeric(s) && s == trunc(s) && abs(s) <= .Machine$integer.max
            else is.numeric(s) || is.logical(s)
    }
    if (!ok) {
      want <- if (is.factor(v)) "a level of the factor" else sprintf("a %s value", class(v)[1L])
      stop_arg("start", sprintf("%s for column \"%s\"", want, names[vars[i]]),
               describe_element(start, i))
    }
    if (is.factor(s)) start[[i]] <- as.character(s)
    if (is.integer(v) && !is.object(v) && !is.na(s)) start[[i]] <- as.integer(s)
  }
  start
}
