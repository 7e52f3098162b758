# Mean imputation of numeric columns.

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
