# The entry and exit that every whole-data-set method goes through, so that
# results behave as their users expect in base R, data.table and dplyr:
#
# dataset_in()  reads a formula into variables, matching variables and
#               classes, turns the groups of a grouped data frame into the
#               classes, and hands the method a plain data frame (or the
#               matrix) in which NaN is NA unless NaN is to be a value (or
#               unless the method, with `scan_nan = FALSE`, tells NaN apart
#               itself in the pass it makes over its columns: it must then
#               take NaN as missing in every column it reads, and leave the
#               NaN cells that it does not fill as they are);
# dataset_out() puts back what the method must not change: NaN in the cells
#               that stay missing, the class and attributes of the input, a
#               valid data.table with its keys and indices where their columns
#               did not change, the groups; it adds the flag columns and
#               stamps the record with a fingerprint of the data it describes.
#
# Neither data.table nor dplyr is needed: both are recognised by class and
# attributes, and data.table is called only when it is installed.

dataset_in <- function(data, variables = NULL, match_on = NULL, by = NULL,
                       nan = c("missing", "value"), flags = FALSE,
                       uses_match_on = TRUE, scan_nan = TRUE) {
  check_data(data)
  nan <- check_method(nan, c("missing", "value"), "nan")
  flags <- check_flags(flags, data)
  if (inherits(variables, "formula")) {
    f <- parse_imputation_formula(variables, uses_match_on)
    if (!is.null(match_on)) {
      stop_arg("match_on", "NULL when `variables` is a formula (name the matching variables on its right-hand side)",
               describe(match_on))
    }
    if (!is.null(by)) {
      stop_arg("by", "NULL when `variables` is a formula (name the classes after `|`)", describe(by))
    }
    variables <- f$variables
    match_on <- f$match_on
    by <- f$by
  }
  state <- list(input = data, nan = nan, flags = flags, nan_cells = NULL)
  if (is.data.frame(data)) {
    groups <- group_columns(data)
    if (length(groups)) {
      if (!is.null(by)) {
        stop_arg("by", "NULL for a grouped data frame, whose groups are the classes (or `dplyr::ungroup()` it first)",
                 describe(by))
      }
      by <- groups
    }
    plain <- data
    attributes(plain) <- list(names = names(data), row.names = .row_names_info(data, 0L),
                              class = "data.frame")
    data <- plain
  }
  if (nan == "missing" && scan_nan) {
    nan_cells <- find_nan(data)
    if (length(nan_cells)) {
      data <- set_nan_cells(data, nan_cells, NA_real_)
      state$nan_cells <- nan_cells
    }
  }
  list(data = data, variables = variables, match_on = match_on, by = by, state = state)
}

# The columns that group a grouped data frame (dplyr's "groups" attribute: the
# group columns and the `.rows` of each group). A rowwise data frame has no
# group columns and so no classes.
group_columns <- function(data) {
  g <- attr(data, "groups", exact = TRUE)
  if (!inherits(data, "grouped_df") || !is.data.frame(g)) return(NULL)
  setdiff(names(g), ".rows")
}

check_flags <- function(flags, data) {
  ok <- (is.logical(flags) || is.character(flags)) && length(flags) == 1L && !is.na(flags) &&
    !(is.character(flags) && !nzchar(flags))
  if (!ok) stop_arg("flags", "TRUE, FALSE or a name suffix such as \"_imp\"", describe(flags))
  if (isFALSE(flags)) return(NULL)
  if (!is.data.frame(data)) stop_arg("flags", "FALSE for a matrix (flag columns need a data frame)", describe(flags))
  if (isTRUE(flags)) "_imp" else flags
}

# The positions of NaN in each double column (or in a double matrix). NaN
# is looked for among the NA cells only, and a column without any is
# passed over at the cost of anyNA(), which allocates nothing.
find_nan <- function(data) {
  nan_in <- function(v) {
    if (!anyNA(v)) return(integer())
    w <- which(is.na(v))
    w[is.nan(v[w])]
  }
  if (is.matrix(data)) {
    if (!is.double(data)) return(NULL)
    w <- nan_in(data)
    return(if (length(w)) list(w))
  }
  out <- list()
  for (j in seq_along(data)) {
    v <- .subset2(data, j)
    if (is.double(v) && is.null(dim(v))) {
      w <- nan_in(v)
      if (length(w)) out[[as.character(j)]] <- w
    }
  }
  out
}

# Writes `value` into the NaN cells found by find_nan(); with `only_na`, only
# into those that are still NA (the ones that nothing filled).
set_nan_cells <- function(data, cells, value, only_na = FALSE) {
  if (is.matrix(data)) {
    w <- cells[[1L]]
    if (only_na) w <- w[is.na(data[w])]
    data[w] <- value
    return(data)
  }
  for (j in names(cells)) {
    k <- as.integer(j)
    v <- .subset2(data, k)
    w <- cells[[j]]
    if (only_na) w <- w[is.na(v[w])]
    if (length(w)) {
      v[w] <- value
      data[[k]] <- v
    }
  }
  data
}

# `out` is what the method returned for the plain data, with its record;
# `vars` the positions of the variables it was asked to impute.
dataset_out <- function(d, out, vars) {
  state <- d$state
  input <- state$input
  rec <- attr(out, "imputation", exact = TRUE)
  if (length(state$nan_cells)) out <- set_nan_cells(out, state$nan_cells, NaN, only_na = TRUE)
  names <- column_names(out)
  changed <- names(rec$columns)[vapply(rec$columns, column_filled, logical(1))]
  if (!is.null(state$flags)) out <- add_flags(out, lapply(rec$columns, filled_rows), names[vars], state$flags)
  attr(out, "imputation") <- stamp_record(rec, out)
  if (is.data.frame(input)) out <- restore_frame(out, input, changed)
  out
}

# `filled` the filled rows per recorded variable.
add_flags <- function(out, filled, vars, suffix) {
  flag_names <- paste0(vars, suffix)
  clash <- flag_names[flag_names %in% names(out)]
  if (length(clash)) {
    stop_arg("flags", "a suffix that gives new column names",
             sprintf("one that would overwrite column \"%s\"", clash[1L]))
  }
  for (k in seq_along(vars)) {
    f <- logical(nrow(out))
    f[filled[[vars[k]]]] <- TRUE
    out[[flag_names[k]]] <- f
  }
  out
}

# The class and attributes of the input on the filled plain data frame. A
# data.table is rebuilt with data.table's own setDT(), which gives it a valid
# self-reference, then keeps its key and those indices whose columns did not
# change (the rows are never reordered, so they still hold).
restore_frame <- function(out, input, changed) {
  keep <- attributes(input)
  keep <- keep[setdiff(names(keep), c("names", "row.names", "class", "imputation",
                                      "sorted", "index", ".internal.selfref"))]
  rec <- attr(out, "imputation", exact = TRUE)
  is_dt <- inherits(input, "data.table")
  if (is_dt && requireNamespace("data.table", quietly = TRUE)) {
    # The columns that nothing filled are still shared with the input, and
    # `:=` on the result must never write into the input: they are copied.
    # A filled column is new already (and its name unique in the data).
    for (j in which(!(names(out) %in% changed))) out[[j]] <- data.table::copy(.subset2(out, j))
    data.table::setDT(out)
    key <- attr(input, "sorted", exact = TRUE)
    if (length(key) && !any(key %in% changed)) data.table::setattr(out, "sorted", key)
    for (cols in data.table::indices(input, vectors = TRUE)) {
      if (!any(cols %in% changed)) data.table::setindexv(out, cols)
    }
    for (a in names(keep)) data.table::setattr(out, a, keep[[a]])
    data.table::setattr(out, "class", class(input))
    data.table::setattr(out, "imputation", rec)
    return(out)
  }
  for (a in names(keep)) attr(out, a) <- keep[[a]]
  class(out) <- class(input)
  out
}

# Reads `lhs ~ rhs | classes` in the style of simputation: the variables to
# impute on the left, the matching variables on the right, the class columns
# after `|`. `.` (or a missing left side) stands for the default selection,
# and so does `1` on the right, the way to write it for the methods that match
# on nothing.
parse_imputation_formula <- function(f, uses_match_on = TRUE) {
  lhs <- if (length(f) == 3L) f[[2L]] else NULL
  rhs <- f[[length(f)]]
  by <- NULL
  if (is.call(rhs) && identical(rhs[[1L]], as.name("|"))) {
    by <- formula_terms(rhs[[3L]], f)
    rhs <- rhs[[2L]]
  }
  variables <- if (is.null(lhs)) NULL else formula_terms(lhs, f)
  match_on <- formula_terms(rhs, f, one_ok = TRUE)
  if (!uses_match_on && length(match_on)) {
    stop_arg("variables", "a formula without matching variables for this method, such as `y ~ 1 | g`",
             sprintf("one matching on \"%s\"", match_on[1L]))
  }
  list(variables = variables, match_on = match_on, by = by)
}

# Column names joined by `+`; NULL for `.` (and `1` where allowed).
formula_terms <- function(e, f, one_ok = FALSE) {
  if (identical(e, as.name("."))) return(NULL)
  if (one_ok && (identical(e, 1) || identical(e, 1L))) return(NULL)
  if (is.name(e)) return(as.character(e))
  if (is.call(e) && identical(e[[1L]], as.name("+")) && length(e) == 3L) {
    return(c(formula_terms(e[[2L]], f), formula_terms(e[[3L]], f)))
  }
  if (is.call(e) && identical(e[[1L]], as.name("(")) ) return(formula_terms(e[[2L]], f, one_ok))
  stop_arg("variables", "a formula of column names joined by `+`, such as `y1 + y2 ~ x1 + x2 | g`",
           sprintf("one with the term `%s`", paste(deparse(e), collapse = " ")))
}
