# Imputation of a whole data set: the set-up shared by every method (reading
# a data frame or a numeric matrix column by column, choosing variables and
# classes, writing filled columns back), the sequential hot deck and mean
# imputation. The donor-based hot decks live in hotdeck.R, the record of
# what was imputed in report.R.

# ---- Data handling ----------------------------------------------------------

# A cell is missing when it holds NA. A double NaN is an observed value, as
# it is for every native routine: the distances, the transfer and the fills
# all test with R_IsNA, so treating NaN otherwise here would leave cells that
# the natives never fill.
is_missing <- function(v) {
  if (is.double(v)) is.na(v) & !is.nan(v) else is.na(v)
}

check_data <- function(data) {
  if (is.data.frame(data)) {
    n <- nrow(data)
    k <- length(data)
  } else if (is.matrix(data)) {
    if (!(typeof(data) %in% c("double", "integer", "logical"))) {
      stop_arg("data", "a data frame or a numeric matrix", describe(data))
    }
    n <- nrow(data)
    k <- ncol(data)
  } else {
    stop_arg("data", "a data frame or a numeric matrix", describe(data))
  }
  if (n == 0L) stop_arg("data", "a data set with at least one row", "one with 0 rows")
  if (k == 0L) stop_arg("data", "a data set with at least one column", "one with 0 columns")
  # Refused before anything walks the cells: the native routines index at
  # most 2^31 - 1 cells.
  if (as.double(n) * k > .max_elements) {
    stop_arg("data", sprintf("a data set of at most %d cells", .max_elements),
             sprintf("one of %.0f", as.double(n) * k))
  }
  invisible(data)
}

column_names <- function(data) {
  nm <- colnames(data)
  if (is.null(nm)) nm <- paste0("V", seq_len(ncol(data)))
  nm
}

get_column <- function(data, j) {
  if (is.data.frame(data)) .subset2(data, j) else data[, j, drop = TRUE]
}

# Writes filled columns back one by one, so that the data frame keeps its
# class, row names and attributes and each column its own (levels, class).
set_columns <- function(data, j, columns) {
  if (is.data.frame(data)) {
    for (k in seq_along(j)) data[[j[k]]] <- columns[[k]]
  } else {
    for (k in seq_along(j)) data[, j[k]] <- columns[[k]]
  }
  data
}

# The columns to impute (all but the class columns by default) and the class
# columns; no column may be both.
select_vars_by <- function(data, variables, by, verb) {
  by <- if (is.null(by)) integer() else select_columns(by, data, "by")
  vars <- if (is.null(variables)) default_columns(data, by) else select_columns(variables, data, "variables")
  if (length(vars) == 0L) stop_arg("variables", sprintf("at least one column to %s", verb), "an empty selection")
  if (length(intersect(vars, by))) {
    stop_arg("variables", "columns other than the class columns in `by`",
             sprintf("class column \"%s\"", column_names(data)[intersect(vars, by)[1L]]))
  }
  list(vars = vars, by = by)
}

# Columns chosen by name, position or logical mask; each at most once, and
# each a plain atomic column (no list or matrix columns in a data frame).
select_columns <- function(sel, data, arg, allow_empty = FALSE) {
  j <- as_index(sel, ncol(data), arg, names = colnames(data), allow_empty = allow_empty)
  if (anyDuplicated(j)) {
    stop_arg(arg, "a selection that names each column once",
             sprintf("one naming column \"%s\" twice", column_names(data)[j[anyDuplicated(j)]]))
  }
  if (is.data.frame(data)) {
    for (k in j) {
      v <- .subset2(data, k)
      if (!is.atomic(v) || !is.null(dim(v))) {
        stop_arg(arg, "columns holding atomic vectors",
                 sprintf("column \"%s\", %s", names(data)[k], describe(v)))
      }
    }
  }
  j
}

# Default selections: every column but the class columns, or every numeric
# one. A list or matrix column in a default selection is an error naming
# `data`, since the caller did not choose it.
default_columns <- function(data, exclude = integer(), numeric_only = FALSE, logical_ok = TRUE) {
  if (!is.data.frame(data)) {
    return(setdiff(which(rep(logical_ok || !is.logical(data), ncol(data))), exclude))
  }
  atomic <- vapply(data, function(v) is.atomic(v) && is.null(dim(v)), logical(1))
  if (numeric_only) {
    ok <- atomic & vapply(data, is_numeric_column, logical(1), logical_ok = logical_ok)
    return(setdiff(which(ok), exclude))
  }
  bad <- setdiff(which(!atomic), exclude)
  if (length(bad)) {
    stop_arg("data", "a data frame of atomic columns, or `variables` that leave the others out",
             sprintf("one with column \"%s\", %s", names(data)[bad[1L]], describe(data[[bad[1L]]])))
  }
  setdiff(seq_along(data), exclude)
}

is_numeric_column <- function(v, logical_ok = TRUE) {
  (is.double(v) || is.integer(v) || logical_ok && is.logical(v)) && !is.object(v)
}

check_numeric_columns <- function(data, j, arg, logical_ok = TRUE) {
  for (k in j) {
    v <- get_column(data, k)
    if (!is_numeric_column(v, logical_ok)) {
      stop_arg(arg, if (logical_ok) "numeric columns" else "double or integer columns",
               sprintf("column \"%s\", %s", column_names(data)[k], describe(v)))
    }
  }
  invisible(j)
}

# One integer class per row from the class columns: rows with equal values in
# every class column share a class, NA counting as a value of its own.
class_ids <- function(data, by) {
  id <- NULL
  for (k in by) {
    v <- get_column(data, k)
    code <- match(v, unique(v))
    id <- if (is.null(id)) code else {
      key <- (id - 1) * max(code) + code
      match(key, unique(key))
    }
  }
  id
}

# Settles what nothing filled or only part filled means for every method:
# nothing at all is an error, a partial fill a warning naming the count.
check_filled <- function(cells, what) {
  if (nrow(cells) == 0L) return(invisible())
  left <- sum(!cells$filled)
  if (left == nrow(cells)) {
    stop(structure(class = c("zelbrant_error", "error", "condition"), list(
      message = sprintf("No missing cell could be filled: %s.", what), call = NULL)))
  }
  if (left > 0L) {
    warning(sprintf("%d of %d missing cells stay missing (%s); see `imputation()`.",
                    left, nrow(cells), what), call. = FALSE)
  }
  invisible()
}

# The missing cells of the chosen variables as (row, variable) pairs, in the
# order of the variables, then of the rows.
missing_cells <- function(miss, names) {
  w <- which(miss, arr.ind = TRUE)
  if (!is.matrix(w)) w <- matrix(w, ncol = 2L)
  data.frame(row = as.integer(w[, 1L]), variable = names[w[, 2L]],
             stringsAsFactors = FALSE)
}

missing_matrix <- function(data, vars) {
  miss <- vapply(vars, function(k) is_missing(get_column(data, k)), logical(nrow(data)))
  dim(miss) <- c(nrow(data), length(vars))
  miss
}

# ---- Sequential hot deck ----------------------------------------------------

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
#' @param data A data frame or a numeric matrix.
#' @param variables The columns to fill, by name, position or logical mask.
#'   By default every column that is not a class column.
#' @param by Class columns, by name, position or logical mask, or `NULL` for
#'   none.
#' @param start Start values for the cells above the first observed value:
#'   `NULL` (such cells stay missing), or a list or vector with one value for
#'   every variable, or one value for all. An `NA` entry leaves that column's
#'   leading cells missing.
#' @return `data` with the missing cells filled, of the same kind and with the
#'   same names, types and attributes, and an `"imputation"` attribute that
#'   records the imputed cells and their donor rows (see [imputation()]).
#'   A warning tells how many cells stay missing; when no cell can be filled
#'   at all the call stops with an error.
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
hotdeck_seq <- function(data, variables = NULL, by = NULL, start = NULL) {
  check_data(data)
  n <- nrow(data)
  sel <- select_vars_by(data, variables, by, "fill")
  vars <- sel$vars
  by <- sel$by
  start <- check_start(start, data, vars)
  if (n >= .max_elements) stop_arg("data", sprintf("a data set of fewer than %d rows", .max_elements),
                                   sprintf("one of %.0f rows", n))
  if (as.double(n) * (length(by) + length(vars)) > .max_elements) {
    stop_arg("data", sprintf("small enough for %d cells of row codes", .max_elements),
             sprintf("one needing %.0f", as.double(n) * (length(by) + length(vars))))
  }
  names <- column_names(data)

  # Row codes: the row number where a cell is observed, NA where it is
  # missing, n + 1 standing for the start value. Carrying the codes forward
  # carries each column's (or class's) last observed row.
  miss <- missing_matrix(data, vars)
  codes <- matrix(seq_len(n), n, length(vars))
  codes[miss] <- NA_integer_
  has_start <- !vapply(start, function(s) is.null(s) || is_missing(s), logical(1))
  start_code <- ifelse(has_start, n + 1L, NA_integer_)
  if (length(by)) {
    cls <- vapply(by, function(k) {
      v <- get_column(data, k)
      match(v, unique(v))
    }, integer(n))
    dim(cls) <- c(n, length(by))
    m <- cbind(cls, codes)
    nb <- length(by)
    filled <- .nat_seq_fill_by(m, seq_len(nb) - 1L, nb + seq_along(vars) - 1L,
                               start_code, rep(NA_integer_, length(vars)))
    filled <- filled[, nb + seq_along(vars), drop = FALSE]
  } else {
    filled <- .nat_seq_fill(codes, start_code, rep(NA_integer_, length(vars)))
  }

  cells <- missing_cells(miss, names[vars])
  code <- filled[miss]
  cells$donor <- ifelse(!is.na(code) & code <= n, code, NA_integer_)
  cells$filled <- !is.na(code)
  check_filled(cells, "no earlier value in the column or class, and no start value")

  cols <- lapply(seq_along(vars), function(k) {
    v <- get_column(data, vars[k])
    rows <- which(miss[, k])
    src <- filled[rows, k]
    take <- !is.na(src) & src <= n
    v[rows[take]] <- v[src[take]]
    at_start <- !is.na(src) & src > n
    if (any(at_start)) v[rows[at_start]] <- start[[k]]
    v
  })
  out <- set_columns(data, vars, cols)
  settings <- list(by = if (length(by)) names[by] else NULL,
                   start = if (any(has_start)) stats::setNames(start, names[vars]) else NULL)
  attach_imputation(out, "sequential hot deck", settings, cells)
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
            else if (is.integer(v)) is.numeric(s) && s == trunc(s) && abs(s) < .Machine$integer.max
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

# ---- Mean imputation --------------------------------------------------------

#' Mean imputation
#'
#' Fills the missing cells of numeric columns with the mean of the column's
#' observed values.
#'
#' The means come from the native column means, summed in row order.
#' Integer columns keep their type: their mean is rounded to the nearest whole
#' number. A column without any observed value keeps its missing cells (a
#' warning says so; if no cell can be filled the call stops), and a column
#' that holds `NaN` among its values has mean `NaN`, which it passes on.
#'
#' @inheritSection hotdeck_nn Missing values
#' @inheritParams hotdeck_seq
#' @param variables The numeric columns to fill, by name, position or logical
#'   mask. By default every numeric column.
#' @return `data` with the missing cells filled, of the same kind and with the
#'   same names, types and attributes, and an `"imputation"` attribute (see
#'   [imputation()]); the donor of a mean-imputed cell is `NA`.
#' @family imputation methods
#' @export
#' @examples
#' x <- impute_mean(airquality, c("Ozone", "Solar.R"))
#' summary(x[c("Ozone", "Solar.R")])
#' print(imputation(x)[1:3, ])
impute_mean <- function(data, variables = NULL) {
  check_data(data)
  vars <- if (is.null(variables)) default_columns(data, numeric_only = TRUE, logical_ok = FALSE) else select_columns(variables, data, "variables")
  if (length(vars) == 0L) stop_arg("variables", "at least one numeric column", "an empty selection")
  check_numeric_columns(data, vars, "variables", logical_ok = FALSE)
  n <- nrow(data)
  if (as.double(n) * length(vars) > .max_elements) {
    stop_arg("data", sprintf("a data set of at most %d cells in `variables`", .max_elements),
             sprintf("one of %.0f", as.double(n) * length(vars)))
  }
  names <- column_names(data)
  x <- vapply(vars, function(k) as.double(get_column(data, k)), double(n))
  dim(x) <- c(n, length(vars))
  miss <- is_missing(x)
  means <- .nat_col_means(x)
  observed <- colSums(!miss) > 0L

  cells <- missing_cells(miss, names[vars])
  cells$donor <- rep(NA_integer_, nrow(cells))
  cells$filled <- observed[match(cells$variable, names[vars])]
  check_filled(cells, "columns without an observed value")

  cols <- lapply(seq_along(vars), function(k) {
    v <- get_column(data, vars[k])
    if (!observed[k]) return(v)
    m <- means[k]
    if (is.integer(v)) m <- as.integer(round(m))
    v[miss[, k]] <- m
    v
  })
  out <- set_columns(data, vars, cols)
  settings <- list(means = stats::setNames(means, names[vars]))
  attach_imputation(out, "mean imputation", settings, cells)
}
