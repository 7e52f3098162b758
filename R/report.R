# The record that every imputation function attaches to its result: which
# cells were missing, which were filled and from which donor row, the method
# and its settings. imputation() reads it, print() summarises it and
# plot_imputation() draws observed against imputed values.

attach_imputation <- function(x, method, settings, cells) {
  rownames(cells) <- NULL
  attr(x, "imputation") <- structure(
    list(method = method, settings = Filter(Negate(is.null), settings), cells = cells),
    class = "zelbrant_imputation")
  x
}

get_record <- function(x, arg = "x") {
  rec <- if (inherits(x, "zelbrant_imputation")) x else attr(x, "imputation", exact = TRUE)
  if (!inherits(rec, "zelbrant_imputation")) {
    stop_arg(arg, "the result of an imputation function such as `hotdeck_nn()`",
             sprintf("%s without an imputation record", describe(x)))
  }
  rec
}

#' What an imputation did
#'
#' Reads the record that every imputation function attaches to its result.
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

#' @export
format.zelbrant_imputation <- function(x, ...) {
  cells <- x$cells
  head <- sprintf("<imputation: %s>", x$method)
  set <- vapply(names(x$settings), function(k) {
    sprintf("%s = %s", k, format_setting(x$settings[[k]]))
  }, character(1))
  lines <- c(head, if (length(set)) paste0("  ", pack_settings(set)))
  filled <- sum(cells$filled)
  lines <- c(lines, sprintf("  %d cells imputed in %d rows, %d left missing",
                            filled, length(unique(cells$row[cells$filled])), nrow(cells) - filled))
  if (nrow(cells)) {
    vars <- unique(cells$variable)
    tab <- data.frame(variable = vars,
                      imputed = vapply(vars, function(v) sum(cells$filled[cells$variable == v]), integer(1)),
                      missing = vapply(vars, function(v) sum(!cells$filled[cells$variable == v]), integer(1)))
    lines <- c(lines, paste0("  ", utils::capture.output(print(tab, row.names = FALSE))))
  }
  lines
}

# Settings joined by "; " into lines of about `width` characters, never
# splitting one setting.
pack_settings <- function(set, width = 72L) {
  lines <- character()
  cur <- ""
  for (one in set) {
    joined <- if (nzchar(cur)) paste0(cur, "; ", one) else one
    if (nchar(joined) > width && nzchar(cur)) {
      lines <- c(lines, paste0(cur, ";"))
      cur <- one
    } else {
      cur <- joined
    }
  }
  c(lines, cur)
}

# One setting on one line: long vectors (a limit per row) are cut short.
format_setting <- function(v) {
  v <- if (is.list(v)) {
    vapply(v, function(e) if (is.null(e)) "NULL" else format_setting(e), character(1))
  } else if (is.character(v)) {
    paste0("\"", v, "\"")
  } else {
    format(unname(v), digits = 4)
  }
  if (length(v) > 6L) v <- c(v[1:5], sprintf("... (%.0f values)", as.double(length(v))))
  paste(v, collapse = ", ")
}

#' @export
print.zelbrant_imputation <- function(x, ...) {
  cat(format(x, ...), sep = "\n")
  invisible(x)
}

#' Plot observed against imputed values
#'
#' Draws, for each imputed variable, the distribution of its observed values
#' beside that of the values it received: jittered points over box plots for
#' numeric variables, bars of relative frequencies for factors, character and
#' logical columns. Base graphics only; one panel per variable.
#'
#' @param x The result of an imputation function.
#' @param variable `NULL` for every variable that received values, or the
#'   names of some of them.
#' @param ... Further graphical parameters passed to the plotting functions
#'   (`col`, `cex`, ...).
#' @return `x`, invisibly.
#' @export
#' @examples
#' x <- hotdeck_nn(airquality, scale = "sd")
#' plot_imputation(x)
#' plot_imputation(x, "Ozone")
plot_imputation <- function(x, variable = NULL, ...) {
  rec <- get_record(x)
  if (!is.data.frame(x) && !is.matrix(x)) {
    stop_arg("x", "the data frame or matrix that an imputation function returned", describe(x))
  }
  cells <- rec$cells[rec$cells$filled, , drop = FALSE]
  if (any(cells$row > nrow(x)) || !all(unique(cells$variable) %in% column_names(x))) {
    stop_arg("x", "the data set its imputation record describes",
             "one whose rows or columns have changed since")
  }
  vars <- unique(cells$variable)
  if (!is.null(variable)) {
    if (!is.character(variable) || anyNA(variable) || !length(variable)) {
      stop_arg("variable", "names of imputed variables", describe(variable))
    }
    bad <- setdiff(variable, vars)
    if (length(bad)) {
      stop_arg("variable", sprintf("among the imputed variables (%s)", paste0("\"", vars, "\"", collapse = ", ")),
               describe(bad[1L]))
    }
    vars <- variable
  }
  if (!length(vars)) stop_arg("x", "an imputation that filled at least one cell", "one that filled none")
  nc <- ceiling(sqrt(length(vars)))
  old <- graphics::par(mfrow = c(ceiling(length(vars) / nc), nc), mar = c(3, 3, 2.5, 1), mgp = c(2, 0.7, 0))
  on.exit(graphics::par(old))
  j <- match(vars, column_names(x))
  for (k in seq_along(vars)) {
    v <- get_column(x, j[k])
    imp <- cells$row[cells$variable == vars[k]]
    is_imp <- logical(length(v))
    is_imp[imp] <- TRUE
    obs <- v[!is_imp & !is_missing(v)]
    got <- v[imp]
    if (is.numeric(v) && !is.object(v) || inherits(v, c("Date", "POSIXt"))) {
      vals <- list(observed = as.double(obs), imputed = as.double(got))
      lim <- suppressWarnings(range(unlist(vals), finite = TRUE))
      if (!all(is.finite(lim))) {
        # Values changed since the imputation, or none finite: an empty panel.
        graphics::plot.new()
        graphics::title(main = vars[k])
        graphics::text(0.5, 0.5, "no finite values")
        next
      }
      graphics::boxplot(vals, main = vars[k], col = c("grey90", "mistyrose"), outline = FALSE,
                        ylim = lim, ...)
      graphics::stripchart(vals, vertical = TRUE, method = "jitter", add = TRUE, pch = 20,
                           col = c("grey40", "firebrick"), ...)
    } else {
      lev <- if (is.factor(v)) levels(v) else sort(unique(c(as.character(obs), as.character(got))))
      tab <- rbind(observed = table(factor(as.character(obs), lev)) / max(1, length(obs)),
                   imputed = table(factor(as.character(got), lev)) / max(1, length(got)))
      graphics::barplot(tab, beside = TRUE, main = vars[k], col = c("grey70", "firebrick"),
                        legend.text = TRUE, args.legend = list(bty = "n", cex = 0.8), ...)
    }
  }
  invisible(x)
}
