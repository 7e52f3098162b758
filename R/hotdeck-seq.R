# The sequential hot deck: carry-forward fills over whole columns or within
# classes, on row numbers, so that the record names every donor row.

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
#' the carried row of every missing cell is found from the runs of missing
#' rows of its column (within classes, from the rows lined up class by
#' class), so the record names the donor row of every filled cell, and a
#' column costs one pass over it plus work in proportion to its missing
#' cells.
#'
#' @section Survey weights:
#' With `survey_weights`, a row of weight 0 never donates: a missing cell
#' takes the last observed value above it of a row of positive weight (in
#' its class), and the rows of weight 0 keep their own values (their
#' missing cells are filled as any other). Without `survey_weights` (the
#' default) nothing changes.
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
                        flags = FALSE, nan = c("missing", "value"), survey_weights = NULL) {
  check_dots("hotdeck_seq", ...)
  dset <- dataset_in(data, variables, by = by, nan = nan, flags = flags, uses_match_on = FALSE,
                     scan_nan = FALSE)
  data <- dset$data
  check_data(data)
  n <- nrow(data)
  sw <- survey_weights_in(data, survey_weights)
  sel <- select_vars_by(data, dset$variables, dset$by, "fill", sw$column)
  vars <- sel$vars
  by <- sel$by
  start <- check_start(start, data, vars)
  if (n >= .max_elements) stop_arg("data", sprintf("a data set of fewer than %d rows", .max_elements),
                                   sprintf("one of %.0f rows", n))
  names <- column_names(data)
  nan_value <- dset$state$nan == "value"
  # A NaN start is no start, as NA is: it would be a filled cell that is.na().
  has_start <- !vapply(start, function(s) is.null(s) || is.na(s), logical(1))

  # Each column on its own: its missing rows, the row each of them carries
  # and the filled column come from one native pass (seq_carry()). Without
  # classes this costs no more than a copy of the column.
  class <- if (length(by)) class_ids_nan(data, by, nan_value)
  mute <- if (!is.null(sw)) which(sw$w == 0)
  rows <- code <- cols <- vector("list", length(vars))
  for (k in seq_along(vars)) {
    got <- seq_carry(get_column(data, vars[k]), class, nan_value, mute)
    v <- got$column
    donor <- got$donor
    lead <- which(donor == 0L)
    if (has_start[k] && length(lead)) v[got$rows[lead]] <- start[[k]]
    if (!has_start[k]) donor[lead] <- NA_integer_
    rows[[k]] <- got$rows
    code[[k]] <- donor
    cols[[k]] <- v
  }
  settings <- list(by = if (length(by)) names[by] else NULL,
                   start = if (any(has_start)) stats::setNames(start, names[vars]) else NULL,
                   survey_weights = weights_label(sw, names))
  rec <- new_record("sequential hot deck", settings, names[vars], rows, code)
  check_filled(rec, "no earlier value in the column or class, and no start value")
  out <- set_columns(data, vars, cols)
  dataset_out(dset, attach_imputation(out, rec), vars)
}

# The missing rows of column `v` (ascending), the row each carries (0 where
# none is above it in its column or class) and the column with the carried
# values. Logical, integer, double and character columns (factors and
# dates among them) go through the native pass; any other column (complex)
# has its missing rows found here and filled by indexing.
seq_carry <- function(v, class, nan_value, mute = NULL) {
  if (length(mute)) return(seq_carry_muted(v, class, nan_value, mute))
  nk <- if (is.null(class)) 1L else max(1L, class)
  if (typeof(v) %in% c("logical", "integer", "double", "character")) {
    return(.Call(C_seq_carry$address, v, class, nk, nan_value, TRUE))
  }
  flag <- rep(TRUE, length(v))
  flag[is.na(v)] <- NA
  got <- .Call(C_seq_carry$address, flag, class, nk, nan_value, FALSE)
  take <- got$donor > 0L
  v[got$rows[take]] <- v[got$donor[take]]
  got$column <- v
  got
}

# seq_carry() where the rows `mute` (survey weight 0) carry nothing: their
# observed cells are blanked for the pass, which then carries past them,
# and get their values back; they are no missing rows of the column.
seq_carry_muted <- function(v, class, nan_value, mute) {
  keep <- mute[!(if (nan_value) is_missing(v[mute]) else is.na(v[mute]))]
  if (!length(keep)) return(seq_carry(v, class, nan_value))
  blank <- v
  blank[keep] <- NA
  got <- seq_carry(blank, class, nan_value)
  got$column[keep] <- v[keep]
  muted <- logical(length(v))
  muted[keep] <- TRUE
  out <- !muted[got$rows]
  got$rows <- got$rows[out]
  got$donor <- got$donor[out]
  got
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
      want <- if (is.factor(v)) "a level of the factor" else paste(a_type(class(v)[1L]), "value")
      stop_arg("start", sprintf("%s for column \"%s\"", want, names[vars[i]]),
               describe_element(start, i))
    }
    if (is.factor(s)) start[[i]] <- as.character(s)
    if (is.integer(v) && !is.object(v) && !is.na(s)) start[[i]] <- as.integer(s)
  }
  start
}
