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
  cells <- object$cells
  vars <- unique(cells$variable)
  count <- function(f) vapply(vars, function(v) sum(f[cells$variable == v]), integer(1), USE.NAMES = FALSE)
  donor <- !is.na(cells$donor)
  tab <- data.frame(variable = vars, missing = count(rep(TRUE, nrow(cells))),
                    from_donor = count(cells$filled & donor), from_value = count(cells$filled & !donor),
                    left = count(!cells$filled),
                    donors = vapply(vars, function(v) length(unique(cells$donor[donor & cells$variable == v])),
                                    integer(1), USE.NAMES = FALSE),
                    stringsAsFactors = FALSE)
  pairs <- unique(cells[donor, c("row", "donor"), drop = FALSE])
  uses <- table(pairs$donor)
  structure(list(method = object$method, variables = tab, donor_rows = length(uses),
                 max_uses = if (length(uses)) max(as.integer(uses)) else 0L),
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
  dots <- list(...)
  main <- if (is.null(dots$main)) vars else rep_len(as.character(dots$main), length(vars))
  point_args <- c("col", "pch", "cex", "bg")
  points <- dots[intersect(names(dots), point_args)]
  dots <- dots[setdiff(names(dots), c(point_args, "main"))]
  nc <- ceiling(sqrt(length(vars)))
  old <- graphics::par(mfrow = c(ceiling(length(vars) / nc), nc), mar = c(3, 3, 2.5, 1), mgp = c(2, 0.7, 0))
  on.exit(graphics::par(old))
  j <- match(vars, column_names(x))
  for (k in seq_along(vars)) {
    v <- get_column(x, j[k])
    imp <- cells$row[cells$variable == vars[k]]
    is_imp <- logical(length(v))
    is_imp[imp] <- TRUE
    obs <- v[!is_imp & !is.na(v)]
    got <- v[imp]
    if (is.numeric(v) && !is.object(v) || inherits(v, c("Date", "POSIXt", "difftime"))) {
      numeric_panel(v, obs, got, main[k], points, dots)
    } else {
      bar_panel(v, obs, got, main[k], points, dots)
    }
  }
  invisible(x)
}

# Box plots of observed and imputed values with the values jittered over
# them. Dates and times are drawn as numbers on an axis of their own kind.
numeric_panel <- function(v, obs, got, main, points, dots) {
  vals <- list(observed = as.double(obs), imputed = as.double(got))
  lim <- suppressWarnings(range(unlist(vals), finite = TRUE))
  if (!all(is.finite(lim))) return(empty_panel(main, "no finite values"))
  time <- inherits(v, c("Date", "POSIXt"))
  base <- list(vals, main = main, col = c("grey90", "mistyrose"), outline = FALSE, ylim = lim,
               yaxt = if (time) "n" else "s",
               ylab = if (inherits(v, "difftime")) units(v) else "")
  do.call(graphics::boxplot, utils::modifyList(base, dots))
  if (time) {
    at <- if (!is.null(dots$ylim)) dots$ylim else lim
    if (inherits(v, "Date")) {
      graphics::axis.Date(2, x = structure(at, class = "Date"))
    } else {
      graphics::axis.POSIXct(2, x = structure(at, class = c("POSIXct", "POSIXt"), tzone = attr(v, "tzone")))
    }
  }
  pts <- utils::modifyList(list(vals, vertical = TRUE, method = "jitter", add = TRUE, pch = 20,
                                col = c("grey40", "firebrick")), points)
  do.call(graphics::stripchart, pts)
}

# Relative frequencies of the observed and imputed values, side by side;
# the plot is made taller than the highest bar so that the legend sits above
# the bars instead of over them.
bar_panel <- function(v, obs, got, main, points, dots) {
  lev <- if (is.factor(v)) levels(v) else sort(unique(c(as.character(obs), as.character(got))))
  if (!length(lev)) return(empty_panel(main, "no values"))
  tab <- rbind(observed = table(factor(as.character(obs), lev)) / max(1, length(obs)),
               imputed = table(factor(as.character(got), lev)) / max(1, length(got)))
  base <- list(tab, beside = TRUE, main = main, col = c("grey70", "firebrick"),
               ylim = c(0, max(tab) * 1.4), legend.text = TRUE,
               args.legend = list(x = "topright", bty = "n", cex = 0.8, horiz = TRUE))
  if (!is.null(points$col)) base$col <- points$col
  do.call(graphics::barplot, utils::modifyList(base, dots))
}

# A panel for a variable with nothing left to draw: none of its values is
# finite, or it has none.
empty_panel <- function(main, what) {
  graphics::plot.new()
  graphics::title(main = main)
  graphics::text(0.5, 0.5, what)
}
