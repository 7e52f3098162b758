# Mean imputation of numeric columns.

#' Mean imputation
#'
#' Fills the missing cells of numeric, date and time columns with the mean
#' of the column's observed values.
#'
#' The means come from the native column means, summed in row order.
#' Integer columns keep their type: their mean is rounded to the nearest whole
#' number. A `Date` column takes its mean date, rounded to a whole day, and
#' a `POSIXct` or `difftime` column its mean time, in its own class. A sum too large for a double is taken again on scaled values, so
#' the mean is that of [mean()]. With `by`, each class takes the mean of its
#' own observed values. A column (or class) without any observed value keeps
#' its missing cells, and a warning says so. With `nan = "value"`, a column
#' that holds `NaN` among its values has mean `NaN`, which it passes on.
#'
#' @section Survey weights:
#' With `survey_weights`, each mean is the weighted mean of the observed
#' values (of the class), sum(w x) / sum(w) over the cells of positive
#' weight, summed in row order; a row of weight 0 adds nothing to any
#' mean, and a column (or class) whose observed values all have weight 0
#' keeps its missing cells. The weight column is not among the default
#' `variables`. Without `survey_weights` (the default) nothing changes.
#'
#' @inheritSection hotdeck_nn Missing values
#' @inheritSection hotdeck_nn Data frames, tibbles and data.tables
#' @inheritParams hotdeck_seq
#' @param variables The numeric, date or time columns to fill, by name,
#'   position or logical mask, or a formula `lhs ~ 1 | classes`. By default
#'   every such column that is not a class column.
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
                        nan = c("missing", "value"), survey_weights = NULL) {
  check_dots("impute_mean", ...)
  dset <- dataset_in(data, variables, by = by, nan = nan, flags = flags, uses_match_on = FALSE,
                     scan_nan = FALSE)
  data <- dset$data
  variables <- dset$variables
  check_data(data)
  sw <- survey_weights_in(data, survey_weights)
  by <- if (is.null(dset$by)) integer() else select_columns(dset$by, data, "by")
  vars <- if (is.null(variables)) mean_columns(data, c(by, sw$column)) else select_columns(variables, data, "variables")
  if (length(vars) == 0L) stop_arg("variables", "at least one numeric column", "an empty selection")
  if (length(intersect(vars, by))) {
    stop_arg("variables", "columns other than the class columns in `by`",
             sprintf("class column \"%s\"", column_names(data)[intersect(vars, by)[1L]]))
  }
  check_not_weight(data, vars, sw$column)
  for (k in vars) {
    v <- get_column(data, k)
    if (!is_mean_column(v)) {
      stop_arg("variables", "double, integer, date or time columns",
               sprintf("column \"%s\", %s", column_names(data)[k], describe(v)))
    }
  }
  check_unique_names(data, vars, if (is.null(variables)) "data" else "variables")
  check_unique_names(data, by, "by")
  n <- nrow(data)
  if (as.double(n) * length(vars) > .max_elements) {
    stop_arg("data", sprintf("a data set of at most %d cells in `variables`", .max_elements),
             sprintf("one of %.0f", as.double(n) * length(vars)))
  }
  names <- column_names(data)
  nan_value <- dset$state$nan == "value"
  # no class machinery without classes: one class, no class per row
  class <- if (length(by)) class_ids_nan(data, by, nan_value)
  nk <- if (length(by)) max(0L, class) else 1L
  # One row of means per class; NA where a class has no observed value.
  means <- matrix(NA_real_, nk, length(vars), dimnames = list(NULL, names[vars]))
  rows <- code <- cols <- vector("list", length(vars))
  for (k in seq_along(vars)) {
    v <- get_column(data, vars[k])
    r <- missing_rows_of(v, nan_value)
    if (n) means[, k] <- class_means(v, class, nk, nan_value, sw$w)
    m <- means[, k]
    got <- !is_missing(m)
    if (is.integer(v)) m <- as.integer(round(m)) else if (inherits(v, "Date")) m <- round(m)
    # a date or time takes the mean in its own class, time zone and unit
    if (is.object(v)) attributes(m) <- attributes(v)[intersect(names(attributes(v)), c("class", "tzone", "units"))]
    if (is.null(class)) {
      if (got && length(r)) v[r] <- m
      code[[k]] <- if (got) 0L else NA_integer_
    } else {
      g <- class[r]
      ok <- got[g]
      if (all(ok)) v[r] <- m[g] else v[r[ok]] <- m[g[ok]]
      code[[k]] <- ifelse(ok, 0L, NA_integer_)
    }
    rows[[k]] <- r
    cols[[k]] <- v
  }
  settings <- list(means = if (length(by)) means else means[1L, ], by = if (length(by)) names[by],
                   survey_weights = weights_label(sw, names))
  rec <- new_record("mean imputation", settings, names[vars], rows, code)
  check_filled(rec, paste(if (length(by)) "columns or classes without an observed value" else "columns without an observed value",
                          if (!is.null(sw)) "of positive weight"))
  out <- set_columns(data, vars, cols)
  dataset_out(dset, attach_imputation(out, rec), vars)
}

# The mean of each class (1..nk; NULL: one class) of the observed cells of
# column `v`, summed in row order as the native column means sum them; NA
# for a class without an observed value. With survey weights `w`, the
# weighted mean over the cells of positive weight. A sum that overflows although
# every value is finite is taken again on values scaled by the largest
# magnitude, as mean() avoids the overflow.
# Columns that a mean can fill: numbers, and dates and times, whose mean is
# a date or a time.
is_mean_column <- function(v) {
  is_numeric_column(v, logical_ok = FALSE) ||
    ((is.double(v) || is.integer(v)) && inherits(v, c("Date", "POSIXct", "difftime")))
}

# The default columns: every one a mean can fill, but the class columns.
mean_columns <- function(data, by) {
  if (!is.data.frame(data)) return(default_columns(data, by, numeric_only = TRUE, logical_ok = FALSE))
  setdiff(which(vapply(data, function(v) is.null(dim(v)) && is_mean_column(v), logical(1))), by)
}

class_means <- function(v, class, nk, nan_value, w = NULL) {
  s <- .Call(C_class_sums$address, v, class, as.integer(nk), !nan_value, w)
  means <- s$sum / s$count
  means[s$count == 0] <- NA_real_
  for (g in which(is.infinite(means))) {
    at <- if (is.null(class)) seq_along(v) else which(class == g)
    x <- v[at]
    keep <- !(if (nan_value) is_missing(x) else is.na(x))
    if (!is.null(w)) keep <- keep & w[at] > 0
    x <- x[keep]
    if (all(is.finite(x))) {
      big <- max(abs(x))
      means[g] <- if (is.null(w)) mean(x / big) * big else stats::weighted.mean(x / big, w[at][keep]) * big
    }
  }
  means
}
