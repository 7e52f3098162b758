# Mean imputation of numeric columns.

#' Mean imputation
#'
#' Fills the missing cells of numeric columns with the mean of the column's
#' observed values.
#'
#' The means come from the native column means, summed in row order.
#' Integer columns keep their type: their mean is rounded to the nearest whole
#' number. A sum too large for a double is taken again on scaled values, so
#' the mean is that of [mean()]. With `by`, each class takes the mean of its
#' own observed values. A column (or class) without any observed value keeps
#' its missing cells, and a warning says so. With `nan = "value"`, a column
#' that holds `NaN` among its values has mean `NaN`, which it passes on.
#'
#' @inheritSection hotdeck_nn Missing values
#' @inheritSection hotdeck_nn Data frames, tibbles and data.tables
#' @inheritParams hotdeck_seq
#' @param variables The numeric columns to fill, by name, position or logical
#'   mask, or a formula `lhs ~ 1 | classes`. By default every numeric column
#'   that is not a class column.
#' @param by Class columns, by name, position or logical mask, or `NULL` for
#'   none: each class is filled with its own means.
#' @return `data` with the missing cells filled, of the same kind and with the
#'   same names, types and attributes, and an `"imputation"` attribute (see
#'   [imputation()]); the donor of a mean-imputed cell is `NA`.
#' @family imputation methods
#' @export
#' @examples
#' x <- impute_mean(airquality, c("Ozone", "Solar.R"))
#' summary(x[c("Ozone", "Solar.R")])
#' print(imputation(x)[1:3, ])
impute_mean <- function(data, variables = NULL, by = NULL, ..., flags = FALSE,
                        nan = c("missing", "value")) {
  check_dots("impute_mean", ...)
  dset <- dataset_in(data, variables, by = by, nan = nan, flags = flags, uses_match_on = FALSE)
  data <- dset$data
  variables <- dset$variables
  check_data(data)
  by <- if (is.null(dset$by)) integer() else select_columns(dset$by, data, "by")
  vars <- if (is.null(variables)) default_columns(data, by, numeric_only = TRUE, logical_ok = FALSE) else select_columns(variables, data, "variables")
  if (length(vars) == 0L) stop_arg("variables", "at least one numeric column", "an empty selection")
  if (length(intersect(vars, by))) {
    stop_arg("variables", "columns other than the class columns in `by`",
             sprintf("class column \"%s\"", column_names(data)[intersect(vars, by)[1L]]))
  }
  check_numeric_columns(data, vars, "variables", logical_ok = FALSE)
  check_unique_names(data, vars, if (is.null(variables)) "data" else "variables")
  check_unique_names(data, by, "by")
  n <- nrow(data)
  if (as.double(n) * length(vars) > .max_elements) {
    stop_arg("data", sprintf("a data set of at most %d cells in `variables`", .max_elements),
             sprintf("one of %.0f", as.double(n) * length(vars)))
  }
  names <- column_names(data)
  x <- vapply(vars, function(k) as.double(get_column(data, k)), double(n))
  dim(x) <- c(n, length(vars))
  miss <- is_missing(x)
  class <- if (length(by)) class_ids(data, by) else rep(1L, n)
  rows <- if (n) split(seq_len(n), factor(class, levels = unique(class))) else list(integer())
  # One row of means per class; NA where a class has no observed value.
  means <- matrix(NA_real_, length(rows), length(vars), dimnames = list(NULL, names[vars]))
  for (g in seq_along(rows)) {
    r <- rows[[g]]
    m <- column_means(x[r, , drop = FALSE], miss[r, , drop = FALSE])
    means[g, ] <- m
  }

  w <- which(miss, arr.ind = TRUE)
  if (!is.matrix(w)) w <- matrix(w, ncol = 2L)
  cell_class <- match(class[w[, 1L]], unique(class))
  got <- !is_missing(means[cbind(cell_class, w[, 2L])])
  rows <- lapply(seq_along(vars), function(k) w[w[, 2L] == k, 1L])
  code <- lapply(seq_along(vars), function(k) ifelse(got[w[, 2L] == k], 0L, NA_integer_))
  settings <- list(means = if (length(by)) means else means[1L, ], by = if (length(by)) names[by])
  rec <- new_record("mean imputation", settings, names[vars], rows, code)
  check_filled(rec, if (length(by)) "columns or classes without an observed value" else "columns without an observed value")

  cols <- lapply(seq_along(vars), function(k) {
    v <- get_column(data, vars[k])
    at <- got & w[, 2L] == k
    m <- means[cbind(cell_class[at], k)]
    if (is.integer(v)) m <- as.integer(round(m))
    v[w[at, 1L]] <- m
    v
  })
  out <- set_columns(data, vars, cols)
  dataset_out(dset, attach_imputation(out, rec), vars)
}

# The native column means of the observed cells, in row order. A sum that
# overflows although every value is finite is taken again on values scaled
# by the largest magnitude, as mean() avoids the overflow; a column without
# an observed value has mean NA.
column_means <- function(x, miss) {
  if (!nrow(x)) return(rep(NA_real_, ncol(x)))
  means <- .nat_col_means(x)
  observed <- colSums(!miss)
  means[observed == 0L] <- NA_real_
  over <- which(is.infinite(means))
  for (k in over) {
    v <- x[!miss[, k], k]
    if (all(is.finite(v))) {
      big <- max(abs(v))
      means[k] <- mean(v / big) * big
    }
  }
  means
}
