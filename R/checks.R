# Argument checks shared by every exported function.
#
# The native entries check nothing, so each R function checks each argument
# in turn, before anything is coerced or copied, and stops with one message
# template: "`arg` must be <what was expected>, not <what was given>."
# All checks run before any native call, so an error leaves the caller's
# objects as they were.
#
# Provides: stop_arg(), check_dots(), describe(), describe_element(), describe_cell(),
# check_numeric_matrix(), check_double_vector(), check_number(), check_flag(),
# check_seed(), check_whole(), check_method(), check_exponent(), check_weights(),
# check_cells(), as_index(), as_counts(), check_count_total(), as_limits(),
# as_fill_values(), as_storage().
#
# Each parameter that several functions share has one check here, used by
# the building blocks and the whole-data-set functions alike.

# Largest element count the native library can index (32-bit offsets).
.max_elements <- .Machine$integer.max

# The native library's mark of "no usable variable" and of "no limit".
.dbl_max <- .Machine$double.xmax

stop_arg <- function(arg, expected, got = NULL) {
  msg <- if (is.null(got)) {
    sprintf("`%s` must be %s.", arg, expected)
  } else {
    sprintf("`%s` must be %s, not %s.", arg, expected, got)
  }
  stop(structure(class = c("zelbrant_error", "error", "condition"),
                 list(message = msg, call = NULL)))
}

# A method's `...` sits right after its leading selection arguments, so
# that every later argument matches only by its full name (a short `m`
# cannot be taken for `method`). Whatever lands in `...` is an error that
# names it, and the nearest real argument. `fn` is the method's name; its
# arguments are read from the caller.
check_dots <- function(fn, ...) {
  if (!...length()) return(invisible())
  got <- substitute(...())
  nm <- names(got)
  if (is.null(nm)) nm <- rep("", length(got))
  real <- setdiff(names(formals(sys.function(sys.parent()))), "...")
  i <- 1L
  if (!nzchar(nm[i])) {
    lead <- real[seq_len(match("...", names(formals(sys.function(sys.parent())))) - 1L)]
    text <- paste(deparse(got[[i]], width.cutoff = 40L, nlines = 1L), collapse = " ")
    if (nchar(text) > 40L) text <- paste0(substr(text, 1L, 37L), "...")
    lead <- paste0("`", lead, "`")
    if (length(lead) > 1L) lead <- paste(paste(lead[-length(lead)], collapse = ", "), "and", lead[length(lead)])
    msg <- sprintf("`%s()` takes only %s by position; name the argument given as `%s`.",
                   fn, lead, text)
  } else {
    near <- nearest_name(nm[i], real)
    msg <- sprintf("`%s` is not an argument of `%s()`%s.", nm[i], fn,
                   if (is.na(near)) "" else sprintf("; did you mean `%s`?", near))
    msg <- sub("?.", "?", msg, fixed = TRUE)
  }
  stop(structure(class = c("zelbrant_error", "error", "condition"),
                 list(message = msg, call = NULL)))
}

# The argument that `name` most likely meant: the first that it begins, else
# the first that it ends after an underscore (`weights` for
# `survey_weights`), else the closest by edit distance when that is at
# most 2 and shorter than the name itself; NA when none is near.
nearest_name <- function(name, choices) {
  pre <- choices[startsWith(choices, name)]
  if (length(pre)) return(pre[1L])
  post <- choices[endsWith(choices, paste0("_", name))]
  if (length(post)) return(post[1L])
  d <- drop(utils::adist(name, choices))
  if (!length(d) || min(d) > 2 || min(d) >= nchar(name)) return(NA_character_)
  choices[which.min(d)]
}

# "a double", "an integer": the article that goes with a type name.
a_type <- function(type) sprintf(if (grepl("^[aeiou]", type)) "an %s" else "a %s", type)

# A short description of what the caller passed, for error messages.
describe <- function(x) {
  if (is.null(x)) return("NULL")
  if (inherits(x, "AsIs")) class(x) <- setdiff(class(x), "AsIs")
  if (is.data.frame(x)) return("a data frame")
  if (is.matrix(x)) return(paste(a_type(typeof(x)), "matrix"))
  if (is.factor(x)) return("a factor")
  if (is.function(x)) return("a function")
  if (is.list(x) && !is.object(x)) return("a list")
  # a classed value (a date, a time span) by its class, not its storage
  if (is.object(x)) {
    cls <- class(x)[1L]
    if (!is.atomic(x)) return(sprintf("an object of class \"%s\"", cls))
    if (length(x) == 1L) return(paste(a_type(cls), "value"))
    return(sprintf("%s vector of length %.0f", a_type(cls), as.double(length(x))))
  }
  if (!is.atomic(x)) return(sprintf("an object of type %s", typeof(x)))
  if (length(x) == 0L) return(sprintf("an empty %s vector", typeof(x)))
  if (length(x) == 1L) {
    if (is.character(x)) return(if (is.na(x)) "NA" else sprintf("\"%s\"", x))
    if (is.numeric(x) || is.logical(x)) return(format(x, digits = 15))
    return(paste(a_type(typeof(x)), "value"))
  }
  sprintf("%s vector of length %.0f", a_type(typeof(x)), as.double(length(x)))
}

# "1 cell", "2 cells".
plural <- function(n, what) sprintf("%.0f %s%s", n, what, if (n == 1) "" else "s")

# The first offending element of a vector, described.
describe_element <- function(x, i) {
  sprintf("%s at position %d", describe(x[[i]]), i)
}

# The offending cell `i` (a linear index) of a matrix, described by row and column.
describe_cell <- function(x, i) {
  i <- i - 1
  sprintf("%s at [%.0f, %.0f]", describe(x[[i + 1]]), i %% nrow(x) + 1, i %/% nrow(x) + 1)
}

check_numeric_matrix <- function(x, arg = "x", types = c("double", "integer", "logical")) {
  if (!is.matrix(x) || !(typeof(x) %in% types)) {
    expected <- if (identical(types, "double")) "a double matrix"
                else if (!("double" %in% types)) "an integer or logical matrix"
                else "a numeric matrix"
    stop_arg(arg, expected, describe(x))
  }
  if (length(x) > .max_elements) {
    stop_arg(arg, sprintf("a matrix of at most %d cells", .max_elements),
             sprintf("one of %.0f cells", length(x)))
  }
  invisible(x)
}

check_double_vector <- function(x, arg, len = NULL, allow_na = TRUE) {
  if (!(is.numeric(x) || is.logical(x)) || is.object(x)) {
    stop_arg(arg, "a numeric vector", describe(x))
  }
  if (!is.null(len) && length(x) != len) {
    stop_arg(arg, sprintf("of length %d", len), sprintf("length %.0f", as.double(length(x))))
  }
  if (!allow_na && anyNA(x)) {
    stop_arg(arg, "free of missing values", describe_element(x, which(is.na(x))[1L]))
  }
  invisible(x)
}

# One number, never NA; finite unless `allow_inf`.
check_number <- function(x, arg, allow_inf = FALSE, min = -Inf) {
  ok <- is.numeric(x) && !is.object(x) && length(x) == 1L && !is.na(x) &&
    (allow_inf || is.finite(x)) && x >= min
  if (!ok) {
    what <- if (min > -Inf) sprintf("a number of at least %s", format(min))
            else if (allow_inf) "a single number" else "a single finite number"
    if (allow_inf && min > -Inf) what <- paste(what, "or `Inf`")
    stop_arg(arg, what, describe(x))
  }
  invisible(x)
}

check_flag <- function(x, arg) {
  if (!is.logical(x) || length(x) != 1L || is.na(x)) {
    stop_arg(arg, "TRUE or FALSE", describe(x))
  }
  invisible(x)
}

check_seed <- function(seed) {
  check_number(seed, "seed")
  if (seed != trunc(seed) || abs(seed) > .Machine$integer.max) {
    stop_arg("seed", "a whole number", describe(seed))
  }
  invisible(seed)
}

# One whole number of at least `min` in the 32-bit range, as an integer.
check_whole <- function(x, arg, min = 1) {
  check_number(x, arg, min = min)
  if (x != trunc(x) || x > .Machine$integer.max) stop_arg(arg, "a whole number", describe(x))
  as.integer(x)
}

# One of `choices`, abbreviations allowed; the first choice when `method` is
# the whole default vector. Returns the full name.
check_method <- function(method, choices, arg = "method") {
  if (identical(method, choices)) return(choices[[1L]])
  i <- if (is.character(method) && length(method) == 1L && !is.na(method)) {
    pmatch(method, choices)
  } else NA_integer_
  if (is.na(i)) {
    quoted <- sprintf("\"%s\"", choices)
    expected <- sprintf("one of %s or %s", paste(quoted[-length(quoted)], collapse = ", "),
                        quoted[length(quoted)])
    stop_arg(arg, expected, describe(method))
  }
  choices[[i]]
}

# The exponent of a power distance: a single finite number for method
# "power", NULL for the others. Returns the exponent the native distance
# takes, 1 where none is used.
check_exponent <- function(p, method, positive = FALSE) {
  if (method == "power") {
    if (is.null(p)) stop_arg("p", "a single finite number for method \"power\"", "NULL")
    check_number(p, "p")
    # With p <= 0 a distance does not grow with the differences: every donor
    # is as near as any other (p = 0), or the farthest is the nearest.
    if (positive && p <= 0) {
      stop_arg("p", "a positive number for a hot deck (a distance must grow with the differences)",
               describe(p))
    }
    return(as.double(p))
  }
  if (!is.null(p)) {
    stop_arg("p", sprintf("NULL for method \"%s\" (an exponent goes with method \"power\")", method),
             describe(p))
  }
  1
}

# Finite, non-negative weights, one per column of a matrix of `n` columns;
# `per` names what a column stands for.
check_weights <- function(weights, n, per = "column") {
  if (!is.numeric(weights) || is.object(weights) || length(weights) != n) {
    stop_arg("weights", sprintf("a numeric vector with one weight per %s (%d)", per, n),
             describe(weights))
  }
  bad <- which(!is.finite(weights) | weights < 0)
  if (length(bad)) {
    stop_arg("weights", "finite, non-negative numbers", describe_element(weights, bad[1L]))
  }
  invisible(weights)
}

# A native result of `n_rows` x `n_cols` cells must fit 32-bit offsets.
# Counted in double: the integer product would overflow to NA. `rows_what`
# names the rows, e.g. "donors".
check_cells <- function(n_rows, n_cols, arg, rows_what) {
  if (as.double(n_rows) * n_cols > .max_elements) {
    stop_arg(arg, sprintf("at most %.0f entries with %d %s (a result holds at most 2^31 - 1 cells)",
                          floor(.max_elements / n_rows), n_rows, rows_what),
             sprintf("%d entries", n_cols))
  }
  invisible(TRUE)
}

# 1-based row or column indices into 1..n: whole numbers, no NA.
# Logical vectors of length n select by position; character vectors are
# matched against `names` when given. Returns an integer vector.
as_index <- function(i, n, arg, names = NULL, allow_empty = TRUE) {
  if (is.logical(i) && !is.object(i)) {
    if (length(i) != n) {
      stop_arg(arg, sprintf("indices, or a logical vector of length %d", n), describe(i))
    }
    if (anyNA(i)) stop_arg(arg, "free of missing values", describe_element(i, which(is.na(i))[1L]))
    i <- which(i)
  } else if (is.character(i) && !is.object(i)) {
    if (is.null(names)) stop_arg(arg, "numeric indices, as there are no names to match", describe(i))
    m <- match(i, names)
    if (anyNA(m)) stop_arg(arg, "names that exist", describe_element(i, which(is.na(m))[1L]))
    i <- m
  } else if (is.numeric(i) && !is.object(i)) {
    if (anyNA(i)) stop_arg(arg, "free of missing values", describe_element(i, which(is.na(i))[1L]))
    bad <- which(i != trunc(i) | i < 1 | i > n)
    if (length(bad)) {
      stop_arg(arg, sprintf("whole numbers between 1 and %d", n), describe_element(i, bad[1L]))
    }
    i <- as.integer(i)
  } else {
    expected <- if (is.null(names)) "a vector of indices" else "a vector of indices or names"
    stop_arg(arg, expected, describe(i))
  }
  if (!allow_empty && length(i) == 0L) stop_arg(arg, "at least one index", "an empty selection")
  i
}

# Non-negative whole counts (capacities, demands) that fit the 32-bit range,
# one value recycled or one per element. Their sum must fit as well, since
# the native routines keep running totals in 32-bit integers; `total = FALSE`
# leaves that to a caller that passes only part of the counts to one call
# (see check_count_total()).
as_counts <- function(x, n, arg, total = TRUE) {
  if (!is.numeric(x) || is.object(x)) stop_arg(arg, "a vector of non-negative whole numbers", describe(x))
  if (length(x) == 1L) x <- rep(x, n)
  if (length(x) != n) stop_arg(arg, sprintf("of length 1 or %d", n), sprintf("length %.0f", as.double(length(x))))
  if (anyNA(x)) stop_arg(arg, "free of missing values", describe_element(x, which(is.na(x))[1L]))
  bad <- which(x < 0 | x != trunc(x) | x > .Machine$integer.max)
  if (length(bad)) {
    stop_arg(arg, "non-negative whole numbers below 2^31", describe_element(x, bad[1L]))
  }
  if (total) check_count_total(x, arg)
  as.integer(x)
}

# The counts that go into one native call add up to less than 2^31; `within`
# says which part of them that is, e.g. "within a class".
check_count_total <- function(x, arg, within = NULL) {
  total <- sum(as.double(x))
  if (total > .Machine$integer.max) {
    stop_arg(arg, paste(c("counts whose sum", within, "stays below 2^31"), collapse = " "),
             sprintf("a sum of %.0f", total))
  }
  invisible(total)
}

# Per-donor usage limits: non-negative whole numbers or Inf, recycled from
# one value. Returned as doubles with "no limit" (Inf or DBL_MAX) as DBL_MAX,
# the native library's mark, which it never decrements.
as_limits <- function(x, n, arg) {
  what <- "non-negative whole numbers or `Inf`"
  if (!is.numeric(x) || is.object(x)) stop_arg(arg, what, describe(x))
  got <- function(i) if (length(x) == 1L) describe(x) else describe_element(x, i)
  if (length(x) != 1L && length(x) != n) {
    stop_arg(arg, sprintf("of length 1 or %d", n), sprintf("length %.0f", as.double(length(x))))
  }
  if (anyNA(x)) stop_arg(arg, "free of missing values", got(which(is.na(x))[1L]))
  bad <- which(x < 0 | x != trunc(x))
  if (length(bad)) stop_arg(arg, what, got(bad[1L]))
  x <- rep_len(as.double(x), n)
  x[x >= .dbl_max] <- .dbl_max
  x
}

# Start values or missing codes for a fill: one value recycled, or one per
# filled column (`n`), of the storage type `type` of the matrix. NA is always
# allowed (a logical NA is the default); integer values must be whole and in
# the 32-bit range. `per` names what one value belongs to, for messages.
as_fill_values <- function(x, n, arg, type, per = "column") {
  all_na <- is.logical(x) && !is.object(x) && all(is.na(x))
  ok <- switch(type,
    double  = (is.numeric(x) && !is.object(x)) || all_na,
    integer = (is.numeric(x) && !is.object(x)) || all_na,
    logical = is.logical(x) && !is.object(x))
  if (!ok) {
    expected <- switch(type, double = "numeric values", integer = "whole numbers",
                       logical = "logical values")
    stop_arg(arg, sprintf("%s (or NA) for a %s matrix", expected, type), describe(x))
  }
  if (length(x) == 1L) x <- rep(x, n)
  if (length(x) != n) {
    expected <- if (n == 1L) "a single value" else sprintf("a single value or %d values, one per %s", n, per)
    stop_arg(arg, expected, describe(x))
  }
  if (type == "integer" && !is.integer(x)) {
    bad <- which(!is.na(x) & (x != trunc(x) | abs(x) > .Machine$integer.max))
    if (length(bad)) {
      stop_arg(arg, "whole numbers in the 32-bit range (or NA) for an integer matrix",
               describe_element(x, bad[1L]))
    }
  }
  storage.mode(x) <- if (type == "logical") "integer" else type
  x
}

# `x` with storage type `type`, without a copy when it already has it
# (`storage.mode<-` copies even when nothing changes).
as_storage <- function(x, type = "double") {
  if (typeof(x) != type) storage.mode(x) <- type
  x
}
