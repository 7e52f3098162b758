# Multiple imputations in one object: the "zelbrant_mi" class (new_mi()),
# its accessor complete_mi() and the hand-over to mice (as_mids()). Its
# print method is in R/report.R.

# `sets` the completed data sets, each with its record; `data` the data as
# it was given, kept for the hand-over to mice.
new_mi <- function(sets, data) {
  recs <- lapply(sets, function(d) attr(d, "imputation"))
  rec <- recs[[1L]]
  structure(sets, class = "zelbrant_mi", data = data,
            imputation = structure(list(method = rec$method, settings = rec$settings,
                                        imputations = lapply(recs, `[[`, "columns")),
                                   class = "zelbrant_imputation"))
}

# A "zelbrant_mi" object as hotdeck_random() made it: the data as given and
# at least two completed data sets of one kind, shape, names and column
# types, with the rows of the data (and its columns, plus any flag columns).
check_mi <- function(x, arg = "x") {
  what <- "a multiple imputation (the result of `hotdeck_random()` with `m > 1`)"
  if (!inherits(x, "zelbrant_mi") || !is.list(x)) stop_arg(arg, what, describe(x))
  data <- attr(x, "data", exact = TRUE)
  sets <- unclass(x)
  attributes(sets) <- NULL
  ok <- (is.data.frame(data) || is.matrix(data)) && length(sets) >= 2L &&
    inherits(attr(x, "imputation", exact = TRUE), "zelbrant_imputation")
  if (ok) {
    one <- sets[[1L]]
    cols <- function(d) lapply(seq_len(ncol(d)), function(j) {
      v <- get_column(d, j)
      list(typeof(v), class(v), levels(v))
    })
    # cheap comparisons first: a changed set may be huge
    same <- function(d) {
      (is.data.frame(d) || is.matrix(d)) && identical(class(d), class(one)) &&
        identical(dim(d), dim(one)) && identical(column_names(d), column_names(one)) &&
        identical(cols(d), cols(one))
    }
    ok <- (is.data.frame(one) || is.matrix(one)) && nrow(one) == nrow(data) &&
      all(column_names(data) %in% column_names(one)) && all(vapply(sets, same, logical(1)))
  }
  if (!ok) stop_arg(arg, what, "one whose data sets have been changed")
  invisible(x)
}

#' Completed data sets of a multiple imputation
#'
#' Takes the completed data sets out of the result of a random hot deck with
#' `m > 1` imputations, one at a time, all at once or stacked into one long
#' data frame as `mice::complete(long = TRUE)` gives them.
#'
#' The long form puts two columns before those of the data: `.imp`, the
#' number of the imputation, and `.id`, the row number in the data. With
#' `include = TRUE` the data as it was given comes first, as imputation 0,
#' which is the form that `mice::as.mids()` reads; flag columns (`flags =`)
#' are `NA` there.
#'
#' @param x The result of [hotdeck_random()] with `m > 1`.
#' @param action A whole number from 1 to the number of imputations for that
#'   completed data set, `"all"` for a list of them all, or `"long"` for
#'   one data frame with all of them stacked.
#' @param include `TRUE` to put the data as given before the imputations in
#'   the long form (as `.imp = 0`); only for `action = "long"`.
#' @return A data set of the kind of the imputed data, a list of them, or a
#'   data frame (a long form is always a plain data frame).
#' @seealso [as_mids()]
#' @export
#' @examples
#' mi <- hotdeck_random(airquality, by = "Month", selection = "abb", m = 3, seed = 1)
#' summary(complete_mi(mi, 2)$Ozone)
#' long <- complete_mi(mi, "long")
#' aggregate(Ozone ~ .imp, long, mean)
complete_mi <- function(x, action = 1L, include = FALSE) {
  check_mi(x)
  check_flag(include, "include")
  m <- length(x)
  if (is.character(action)) {
    action <- check_method(action, c("long", "all"), "action")
  } else if (!is.numeric(action) || length(action) != 1L || is.na(action) ||
             action != trunc(action) || action < 1 || action > m) {
    stop_arg("action", sprintf("\"long\", \"all\" or a whole number from 1 to %d", m), describe(action))
  }
  if (include && !identical(action, "long")) {
    stop_arg("include", "FALSE unless `action` is \"long\"", "TRUE")
  }
  sets <- unclass(x)
  attributes(sets) <- NULL
  if (is.numeric(action)) return(sets[[action]])
  if (action == "all") return(sets)
  if (include) {
    # the data as given; flag columns, where the sets have them, are NA in it
    # (nothing is imputed yet), so that mice takes them from the imputations
    d0 <- as.data.frame(attr(x, "data"), stringsAsFactors = FALSE)
    names(d0) <- column_names(attr(x, "data"))
    nm <- column_names(sets[[1L]])
    for (k in setdiff(nm, names(d0))) d0[[k]] <- NA
    sets <- c(list(d0[nm]), sets)
  }
  first <- if (include) 0L else 1L
  long <- lapply(seq_along(sets), function(j) {
    d <- sets[[j]]
    attr(d, "imputation") <- NULL
    d <- as.data.frame(d, stringsAsFactors = FALSE)
    names(d) <- column_names(sets[[j]])
    cbind(data.frame(.imp = first + j - 1L, .id = seq_len(nrow(d))), d)
  })
  out <- do.call(rbind, long)
  rownames(out) <- NULL
  out
}

#' Hand a multiple imputation to mice
#'
#' Turns the result of a random hot deck with `m > 1` imputations into a
#' `mids` object of the mice package, so that mice's `with()` fits an
#' analysis to every completed data set and `pool()` combines the fits by
#' Rubin's rules. Needs the mice package.
#'
#' The conversion is `mice::as.mids(complete_mi(x, "long", include = TRUE))`:
#' mice reads the data as given from imputation 0 and the imputed values
#' from the others.
#'
#' @param x The result of [hotdeck_random()] with `m > 1`.
#' @return A `mids` object.
#' @seealso [complete_mi()]
#' @export
#' @examples
#' if (requireNamespace("mice", quietly = TRUE)) {
#'   mi <- hotdeck_random(airquality, variables = c("Ozone", "Solar.R"), by = "Month",
#'                        selection = "abb", m = 5, seed = 1)
#'   fits <- with(as_mids(mi), lm(Ozone ~ Wind + Temp))
#'   summary(mice::pool(fits))
#' }
as_mids <- function(x) {
  check_mi(x)
  if (!requireNamespace("mice", quietly = TRUE)) {
    stop(structure(class = c("zelbrant_error", "error", "condition"), list(
      message = "`as_mids()` needs the mice package: install.packages(\"mice\").", call = NULL)))
  }
  # as.mids() runs mice() without iterations, which would move the session's
  # random numbers; its formulas get one fixed environment, so that the
  # same call gives the same object.
  mids <- with_rng(mice::as.mids(complete_mi(x, "long", include = TRUE)))
  for (i in seq_along(mids$formulas)) environment(mids$formulas[[i]]) <- globalenv()
  mids
}
