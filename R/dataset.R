# The data-set layer shared by every imputation method: reading a data frame
# or a numeric matrix column by column, choosing variables and classes,
# finding the missing cells and writing filled columns back.

# A cell is missing when it holds NA. A double NaN is an observed value here,
# as it is for every native routine (they test with R_IsNA): the methods see
# NaN only when the caller asks for it to be a value, since dataset_in()
# turns it into NA otherwise.
is_missing <- function(v) {
  m <- is.na(v)
  # NaN is looked for among the NA cells only: one pass over the column
  if (is.double(v) && any(m)) {
    w <- which(m)
    m[w[is.nan(v[w])]] <- FALSE
  }
  m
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

# The columns to impute (all but the class columns and the survey weight
# column `weight` by default) and the class columns; no column may be both,
# and the weight column is never imputed.
select_vars_by <- function(data, variables, by, verb, weight = NULL) {
  by <- if (is.null(by)) integer() else select_columns(by, data, "by")
  vars <- if (is.null(variables)) default_columns(data, c(by, weight)) else select_columns(variables, data, "variables")
  if (length(vars) == 0L) stop_arg("variables", sprintf("at least one column to %s", verb), "an empty selection")
  if (length(intersect(vars, by))) {
    stop_arg("variables", "columns other than the class columns in `by`",
             sprintf("class column \"%s\"", column_names(data)[intersect(vars, by)[1L]]))
  }
  check_not_weight(data, vars, weight)
  check_unique_names(data, vars, if (is.null(variables)) "data" else "variables")
  check_unique_names(data, by, "by")
  list(vars = vars, by = by)
}

check_not_weight <- function(data, vars, weight) {
  if (length(weight) && weight %in% vars) {
    stop_arg("variables", "columns other than the survey weight column",
             sprintf("weight column \"%s\"", column_names(data)[weight]))
  }
  invisible(vars)
}

# The survey weights of the methods (`survey_weights`): NULL, the name of a
# numeric column of `data`, or one non-negative finite number per row.
# Returns NULL for none, else the weight per row (`w`, doubles) and the
# weight column (`column`, NULL for a vector).
survey_weights_in <- function(data, survey_weights) {
  if (is.null(survey_weights)) return(NULL)
  arg <- "survey_weights"
  column <- NULL
  if (is.character(survey_weights) || is.factor(survey_weights)) {
    if (length(survey_weights) != 1L || is.factor(survey_weights)) {
      stop_arg(arg, "the name of one column of `data` or one weight per row", describe(survey_weights))
    }
    column <- select_columns(survey_weights, data, arg)
    w <- get_column(data, column)
    if (!is_numeric_column(w, logical_ok = FALSE)) {
      stop_arg(arg, "a numeric column", sprintf("column \"%s\", %s", survey_weights, describe(w)))
    }
  } else {
    w <- survey_weights
    if (!is.numeric(w) || is.object(w)) {
      stop_arg(arg, "the name of one column of `data` or a numeric vector of one weight per row",
               describe(w))
    }
    check_double_vector(w, arg, len = nrow(data))
  }
  bad <- which(is.na(w) | !is.finite(w) | w < 0)
  if (length(bad)) stop_arg(arg, "non-negative finite numbers", describe_element(w, bad[1L]))
  list(w = as.double(w), column = column)
}

# How the record names the survey weights: the column, "given" for a
# vector, NULL for none.
weights_label <- function(sw, names) {
  if (is.null(sw)) NULL else if (!is.null(sw$column)) names[sw$column] else "given"
}

# The record and the flags name columns, so a chosen column must not share
# its name with another column of the data.
check_unique_names <- function(data, j, arg) {
  names <- colnames(data)
  if (is.null(names) || !length(j)) return(invisible(j))
  dup <- j[names[j] %in% names[duplicated(names)]]
  if (length(dup)) {
    stop_arg(arg, if (arg == "data") "a data set whose columns have names of their own"
                  else "columns whose names are unique in the data",
             sprintf("column \"%s\", a name that %d columns share (make them unique with `make.unique()`)",
                     names[dup[1L]], sum(names == names[dup[1L]])))
  }
  invisible(j)
}

# Columns chosen by name, position or logical mask; each at most once, and
# each a plain atomic column (no list or matrix columns in a data frame).
select_columns <- function(sel, data, arg, allow_empty = FALSE) {
  # more entries than columns: values, not a selection
  if (is.atomic(sel) && length(sel) > ncol(data)) {
    stop_arg(arg, paste0("names or positions of columns of `data`",
                         if (arg == "by") " (class values belong in a column of `data`, named in `by`)"),
             describe(sel))
  }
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

# One integer class per row from the class columns `by`, numbered 1, 2, ...
# by first appearance: rows with equal values in every class column share a
# class, NA counting as a value of its own (and NaN, unless `nan_na` makes
# it NA, as for a method that tells NaN apart itself). Every method takes
# its classes from here. Column by column, the classes so far and the codes
# of the next column are numbered as pairs, through tables in proportion to
# the classes rather than the rows.
class_ids <- function(data, by, nan_na = FALSE) {
  n <- nrow(data)
  if (!length(by)) return(rep(1L, n))
  id <- NULL
  for (k in by) {
    code <- class_codes(get_column(data, k), nan_na)
    id <- if (is.null(id)) code else .Call(C_class_pairs$address, id, code)
  }
  id
}

# class_ids() for a method that tells NaN apart itself (dataset_in(scan_nan
# = FALSE)): unless NaN is a value, NaN in a class column is NA there, as in
# every column when NaN is missing.
class_ids_nan <- function(data, by, nan_value) class_ids(data, by, nan_na = !nan_value)

# The codes of one class column by first appearance of its values. Numbers
# (factors among them) are coded natively; other types by match(), as are
# columns with methods of their own for comparing values.
class_codes <- function(v, nan_na = FALSE) {
  if (typeof(v) %in% c("logical", "integer", "double") && plain_values(v)) {
    return(.Call(C_class_codes$address, v, nan_na))
  }
  if (nan_na && is.double(v) && anyNA(v)) v[is.nan(v)] <- NA
  match(v, unique(v))
}

# Whether the values of `v` are its storage, so that a native pass may read
# them: no class, or classes without methods for is.na(), match() or
# unique() (factors, dates and times are plain; a 64-bit integer class is
# not).
plain_values <- function(v) {
  if (!is.object(v)) return(TRUE)
  if (isS4(v)) return(FALSE)
  for (cl in class(v)) {
    for (f in c("is.na", "unique", "match", "mtfrm")) {
      if (!is.null(utils::getS3method(f, cl, optional = TRUE))) return(FALSE)
    }
  }
  TRUE
}

# The missing rows of a column, ascending, for a method that tells NaN
# apart itself: its NA cells, and its NaN cells unless NaN is a value.
# One native pass where the values are plain.
missing_rows_of <- function(v, nan_value) {
  if (plain_values(v) && is.atomic(v)) return(.Call(C_missing_rows$address, v, nan_value))
  r <- which(is.na(v))
  if (nan_value && is.double(v) && length(r)) r <- r[!is.nan(v[r])]
  r
}

# The missing rows of each of the columns `vars` of `data` (see
# missing_rows_of()).
missing_rows_cols <- function(data, vars, nan_value) {
  lapply(vars, function(k) missing_rows_of(get_column(data, k), nan_value))
}

