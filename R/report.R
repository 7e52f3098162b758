# Printing and plots of the records that the imputation functions attach
# (R/record.R): print() and summary() of a record and of a multiple
# imputation, and plot_imputation(), which draws observed against imputed
# values.

#' @export
format.zelbrant_imputation <- function(x, ...) {
  head <- sprintf("<imputation: %s>", x$method)
  set <- vapply(names(x$settings), function(k) {
    sprintf("%s = %s", k, format_setting(x$settings[[k]]))
  }, character(1))
  lines <- c(head, if (length(set)) paste0("  ", pack_settings(set)))
  cols <- x$columns[lengths(lapply(x$columns, `[[`, "rows")) > 0L]
  counts <- record_counts(cols)
  filled <- sum(counts["from_donor", ]) + sum(counts["from_value", ])
  rows <- unique(unlist(lapply(cols, filled_rows), use.names = FALSE))
  lines <- c(lines, sprintf("  %s imputed in %s, %.0f left missing",
                            plural(filled, "cell"), plural(length(rows), "row"), sum(counts["left", ])))
  if (length(cols)) {
    tab <- data.frame(variable = names(cols),
                      imputed = as.integer(counts["from_donor", ] + counts["from_value", ]),
                      missing = as.integer(counts["left", ]))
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

#' Summarise an imputation
#'
#' Counts, per imputed variable, the cells that were missing, that were
#' filled (from a donor row or from a value such as a mean or a start value)
#' and that stay missing, and how the donor rows were used.
#'
#' A result keeps the class of the data it was given (a data frame, tibble,
#' data.table or matrix), so `summary()` of the result itself stays the
#' summary of its columns; the imputation is summarised from its record,
#' `summary(attr(x, "imputation"))`.
#'
#' @param object The record of an imputation, `attr(x, "imputation")`.
#' @param ... Unused.
#' @return An object of class `"summary.zelbrant_imputation"`: a list with
#'   the method, a data frame `variables` (columns `variable`, `missing`,
#'   `from_donor`, `from_value`, `left`, `donors`) and the donor use: the
#'   number of donor rows used and the largest number of recipient rows that
#'   one donor row served.
#' @export
#' @examples
#' x <- hotdeck_nn(airquality, donor_limit = 3)
#' summary(attr(x, "imputation"))
summary.zelbrant_imputation <- function(object, ...) {
  cols <- object$columns[lengths(lapply(object$columns, `[[`, "rows")) > 0L]
  counts <- record_counts(cols)
  count <- function(what) as.integer(counts[what, ])
  # the donor rows of each column, and the (recipient, donor) pairs over all
  # of them: a recipient served by one donor in several columns counts once
  given <- lapply(cols, function(col) {
    d <- column_codes(col)
    keep <- which(d > 0L)
    list(row = col$rows[keep], donor = d[keep])
  })
  tab <- data.frame(variable = names(cols), missing = count("missing"),
                    from_donor = count("from_donor"), from_value = count("from_value"),
                    left = count("left"),
                    donors = vapply(given, function(g) length(unique(g$donor)), integer(1), USE.NAMES = FALSE),
                    stringsAsFactors = FALSE)
  row <- unlist(lapply(given, `[[`, "row"), use.names = FALSE)
  donor <- unlist(lapply(given, `[[`, "donor"), use.names = FALSE)
  o <- order(row, donor, method = "radix")
  pairs <- logical(length(row))
  pairs[o] <- c(TRUE, row[o][-1L] != row[o][-length(o)] | donor[o][-1L] != donor[o][-length(o)])[seq_along(o)]
  uses <- if (length(donor)) tabulate(match(donor[pairs], unique(donor[pairs]))) else integer()
  structure(list(method = object$method, variables = tab, donor_rows = length(uses),
                 max_uses = if (length(uses)) max(uses) else 0L),
            class = "summary.zelbrant_imputation")
}

#' @export
print.summary.zelbrant_imputation <- function(x, ...) {
  cat(sprintf("<imputation summary: %s>\n", x$method))
  if (nrow(x$variables)) {
    cat(paste0("  ", utils::capture.output(print(x$variables, row.names = FALSE))), sep = "\n")
  } else {
    cat("  no missing cell\n")
  }
  if (x$donor_rows) {
    cat(sprintf("  %d donor rows used, at most %d recipient rows each\n", x$donor_rows, x$max_uses))
  }
  invisible(x)
}

#' Plot observed against imputed values
#'
#' Draws, for each imputed variable, the distribution of its observed values
#' beside that of the values it received: jittered points over box plots for
#' numeric variables (dates and times on a date axis, time differences as
#' numbers in their unit), bars of relative frequencies for factors,
#' character and logical columns, with the legend above the bars. Base
#' graphics only; one panel per variable.
#'
#' @param x The result of an imputation function. A result whose rows were
#'   sorted, filtered or changed since is refused, as its record no longer
#'   says which cells were imputed.
#' @param variable `NULL` for every variable that received values, or the
#'   names of some of them.
#' @param ... Graphical parameters. `col`, `pch`, `cex` and `bg` style the
#'   points, or the bars (`col`: the observed then the imputed colour);
#'   `main` replaces the panel titles (recycled over the panels); the others
#'   (`ylab`, `ylim`, `las`, `cex.axis`, ...) go to the box or bar plot.
#' @return `x`, invisibly.
#' @export
#' @examples
#' x <- hotdeck_nn(airquality)
#' plot_imputation(x)
#' plot_imputation(x, "Ozone", col = c("grey50", "blue"), main = "Ozone (ppb)")
plot_imputation <- function(x, variable = NULL, ...) {
  got <- if (inherits(x, "zelbrant_mi")) mi_values(x) else single_values(x)
  vars <- names(got$imputed)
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
  dots <- list(...)
  main <- if (is.null(dots$main)) vars else rep_len(as.character(dots$main), length(vars))
  point_args <- c("col", "pch", "cex", "bg")
  points <- dots[intersect(names(dots), point_args)]
  dots <- dots[setdiff(names(dots), c(point_args, "main"))]
  nc <- ceiling(sqrt(length(vars)))
  old <- graphics::par(mfrow = c(ceiling(length(vars) / nc), nc), mar = c(3, 3, 2.5, 1), mgp = c(2, 0.7, 0))
  on.exit(graphics::par(old))
  for (k in seq_along(vars)) {
    v <- got$column[[vars[k]]]
    vals <- c(list(observed = got$observed[[vars[k]]]), got$imputed[[vars[k]]])
    if (is.numeric(v) && !is.object(v) || inherits(v, c("Date", "POSIXt", "difftime"))) {
      numeric_panel(v, vals, main[k], points, dots)
    } else {
      bar_panel(v, vals, main[k], points, dots)
    }
  }
  invisible(x)
}

# Per variable that received values: its column, its observed values and a
# list of the values it received (one element, "imputed").
single_values <- function(x) {
  rec <- get_record(x)
  if (!is.data.frame(x) && !is.matrix(x)) {
    stop_arg("x", "the data frame or matrix that an imputation function returned", describe(x))
  }
  filled <- lapply(rec$columns, filled_rows)
  filled <- filled[lengths(filled) > 0L]
  if (any(vapply(filled, max, 0) > nrow(x)) || !all(names(filled) %in% column_names(x))) {
    stop_arg("x", "the data set its imputation record describes",
             "one whose rows or columns have changed since")
  }
  j <- match(names(filled), column_names(x))
  column <- lapply(j, get_column, data = x)
  names(column) <- names(filled)
  observed <- Map(function(v, imp) {
    is_imp <- logical(length(v))
    is_imp[imp] <- TRUE
    v[!is_imp & !is.na(v)]
  }, column, filled)
  imputed <- Map(function(v, imp) list(imputed = v[imp]), column, filled)
  list(column = column, observed = observed, imputed = imputed)
}

# The same for a multiple imputation, with one element per imputation
# ("1", "2", ...): the values its donors gave.
mi_values <- function(x) {
  check_mi(x)
  rec <- attr(x, "imputation", exact = TRUE)
  data <- x$state$data
  cols <- rec$columns[vapply(rec$columns, function(col) any(!is.na(col$donor)), logical(1))]
  column <- lapply(match(names(cols), column_names(data)), get_column, data = data)
  names(column) <- names(cols)
  observed <- Map(function(v, col) {
    keep <- rep(TRUE, length(v))
    keep[col$rows] <- FALSE
    v[keep & !is.na(v)]
  }, column, cols)
  imputed <- Map(function(v, col) {
    out <- lapply(seq_len(ncol(col$donor)), function(j) {
      d <- col$donor[, j]
      v[d[!is.na(d)]]
    })
    names(out) <- seq_along(out)
    out
  }, column, cols)
  list(column = column, observed = observed, imputed = imputed)
}

# Box plots of the observed values and of each group of imputed values,
# with the values jittered over them. Dates and times are drawn as numbers
# on an axis of their own kind.
numeric_panel <- function(v, vals, main, points, dots) {
  vals <- lapply(vals, as.double)
  g <- length(vals) - 1L
  lim <- suppressWarnings(range(unlist(vals), finite = TRUE))
  if (!all(is.finite(lim))) return(empty_panel(main, "no finite values"))
  time <- inherits(v, c("Date", "POSIXt"))
  base <- list(vals, main = main, col = c("grey90", rep("mistyrose", g)), outline = FALSE, ylim = lim,
               yaxt = if (time) "n" else "s",
               ylab = if (inherits(v, "difftime")) units(v) else "")
  if (g > 1L) base$xlab <- "observed, then imputation"
  do.call(graphics::boxplot, utils::modifyList(base, dots))
  if (time) {
    at <- if (!is.null(dots$ylim)) dots$ylim else lim
    if (inherits(v, "Date")) {
      graphics::axis.Date(2, x = structure(at, class = "Date"))
    } else {
      graphics::axis.POSIXct(2, x = structure(at, class = c("POSIXct", "POSIXt"), tzone = attr(v, "tzone")))
    }
  }
  pts <- list(vals, vertical = TRUE, method = "jitter", add = TRUE, pch = 20,
              col = c("grey40", rep("firebrick", g)))
  if (!is.null(points$col)) points$col <- rep_len(points$col, 2L)[c(1L, rep(2L, g))]
  do.call(graphics::stripchart, utils::modifyList(pts, points))
}

# Relative frequencies of the observed values and of each group of imputed
# values, side by side; the plot is made taller than the highest bar so that
# the legend sits above the bars instead of over them.
bar_panel <- function(v, vals, main, points, dots) {
  vals <- lapply(vals, as.character)
  g <- length(vals) - 1L
  lev <- if (is.factor(v)) levels(v) else sort(unique(unlist(vals, use.names = FALSE)))
  if (!length(lev)) return(empty_panel(main, "no values"))
  tab <- do.call(rbind, lapply(vals, function(x) table(factor(x, lev)) / max(1, length(x))))
  col <- if (is.null(points$col)) c("grey70", "firebrick") else rep_len(points$col, 2L)
  base <- list(tab, beside = TRUE, main = main, col = col[c(1L, rep(2L, g))],
               ylim = c(0, max(tab) * 1.4),
               legend.text = if (g > 1L) c("observed", sprintf("imputations 1-%d", g)) else TRUE,
               args.legend = list(x = "topright", bty = "n", cex = 0.8, horiz = TRUE))
  if (g > 1L) base$args.legend$fill <- col
  do.call(graphics::barplot, utils::modifyList(base, dots))
}

# A panel for a variable with nothing left to draw: none of its values is
# finite, or it has none.
empty_panel <- function(main, what) {
  graphics::plot.new()
  graphics::title(main = main)
  graphics::text(0.5, 0.5, what)
}

#' @export
print.zelbrant_mi <- function(x, ...) {
  rec <- attr(x, "imputation")
  first <- imputation_columns(rec, 1L)
  counts <- record_counts(first)
  rows <- unique(unlist(lapply(first, `[[`, "rows"), use.names = FALSE))
  cat(sprintf("<%d imputations: %s>\n", x$m, rec$method))
  set <- vapply(names(rec$settings), function(k) {
    sprintf("%s = %s", k, format_setting(rec$settings[[k]]))
  }, character(1))
  if (length(set)) cat(paste0("  ", pack_settings(set)), sep = "\n")
  cat(sprintf("  %s in %s of a %d x %d data set, %.0f left missing in imputation 1\n",
              plural(sum(counts["missing", ]), "missing cell"), plural(length(rows), "row"), nrow(x$data),
              ncol(x$data), sum(counts["left", ])))
  cat("  complete_mi(x, j) builds the j-th completed data set, with(x, expr) fits a model to each,",
      "  as_mids(x) gives a mice `mids` object", sep = "\n")
  invisible(x)
}

#' Summarise a multiple imputation
#'
#' Counts, per imputed variable, the cells that were missing and those that
#' each imputation filled, and shows how far the imputations differ: the
#' mean of the observed values, the mean of the imputed values over all
#' imputations, and the standard deviation between the imputations of the
#' completed-data mean, whose square is the between-imputation variance of
#' Rubin's rules for that mean. A proper multiple imputation shows it well
#' above 0 wherever cells were imputed.
#'
#' @param object The result of an imputation function with `m > 1`.
#' @param ... Unused.
#' @return An object of class `"summary.zelbrant_mi"`: a list with the
#'   method, `m`, and a data frame `variables` with the columns `variable`,
#'   `method` (the function), `missing`, `filled` (the fewest cells that an
#'   imputation filled), `observed_mean`, `imputed_mean`, `between_sd`
#'   (means for numeric and logical columns, `NA` for others) and `donors`
#'   (distinct donor rows, on average over the imputations).
#' @seealso [complete_mi()]
#' @export
#' @examples
#' mi <- hotdeck_nn(airquality, c("Ozone", "Solar.R"), c("Wind", "Temp"), m = 5, seed = 1)
#' summary(mi)
summary.zelbrant_mi <- function(object, ...) {
  check_mi(object, "object")
  rec <- attr(object, "imputation")
  data <- object$state$data
  names <- column_names(data)
  cols <- names(rec$columns)[lengths(lapply(rec$columns, `[[`, "rows")) > 0L]
  tab <- do.call(rbind, lapply(cols, function(v) {
    col <- rec$columns[[v]]
    x <- get_column(data, match(v, names))
    num <- (is.numeric(x) || is.logical(x)) && !is.object(x)
    filled <- colSums(!is.na(col$donor))
    obs <- if (length(col$rows)) x[-col$rows] else x
    obs <- as.double(obs[!is.na(obs)])
    stat <- c(NA_real_, NA_real_, NA_real_)
    if (num) {
      imp <- lapply(seq_len(ncol(col$donor)), function(j) {
        d <- col$donor[, j]
        as.double(x[d[!is.na(d)]])
      })
      total <- vapply(imp, sum, 0)
      completed <- (sum(obs) + total) / (length(obs) + filled)
      stat <- c(mean(obs), sum(total) / max(1, sum(filled)), if (length(completed) > 1L) stats::sd(completed) else NA)
      if (!sum(filled)) stat[2:3] <- NA_real_
    }
    donors <- mean(apply(col$donor, 2L, function(d) length(unique(d[!is.na(d)]))))
    data.frame(variable = v, method = object$method[[v]], missing = length(col$rows),
               filled = if (length(filled)) as.integer(min(filled)) else 0L,
               observed_mean = stat[1L], imputed_mean = stat[2L], between_sd = stat[3L],
               donors = donors, stringsAsFactors = FALSE)
  }))
  structure(list(method = rec$method, m = object$m, variables = tab), class = "summary.zelbrant_mi")
}

#' @export
print.summary.zelbrant_mi <- function(x, ...) {
  cat(sprintf("<summary of %d imputations: %s>\n", x$m, x$method))
  if (NROW(x$variables)) {
    cat(paste0("  ", utils::capture.output(print(x$variables, row.names = FALSE, digits = 4))), sep = "\n")
  }
  invisible(x)
}
