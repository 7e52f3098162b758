# Argument checks shared by every exported function.
#
# The native entries check nothing, so each R function checks each argument
# in turn, before anything is coerced or copied, and stops with one message
# template: "`arg` must be <what was expected>, not <what was given>."
# All checks run before any native call, so an error leaves the caller's
# objects as they were.

# Largest element count the native library can index (32-bit offsets).
.max_elements <- .Machine$integer.max

stop_arg <- function(arg, expected, got = NULL) {
  msg <- if (is.null(got)) {
    sprintf("`%s` must be %s.", arg, expected)
  } else {
    sprintf("`%s` must be %s, not %s.", arg, expected, got)
  }
  stop(structure(class = c("zelbrant_error", "error", "condition"),
                 list(message = msg, call = NULL)))
}

# A short description of what the caller passed, for error messages.
describe <- function(x) {
  if (is.null(x)) return("NULL")
  if (is.data.frame(x)) return("a data frame")
  if (is.matrix(x)) return(sprintf("a %s matrix", typeof(x)))
  if (is.factor(x)) return("a factor")
  if (is.function(x)) return("a function")
  if (is.list(x)) return("a list")
  if (!is.atomic(x)) return(sprintf("an object of type %s", typeof(x)))
  if (length(x) == 0L) return(sprintf("an empty %s vector", typeof(x)))
  if (length(x) == 1L) {
    if (is.character(x)) return(if (is.na(x)) "NA" else sprintf("\"%s\"", x))
    if (is.numeric(x) || is.logical(x)) return(format(x, digits = 15))
    return(sprintf("a %s value", typeof(x)))
  }
  sprintf("a %s vector of length %d", typeof(x), length(x))
}

# The first offending element of a vector, described.
describe_element <- function(x, i) {
  sprintf("%s at position %d", describe(x[[i]]), i)
}

check_numeric_matrix <- function(x, arg = "x", types = c("double", "integer", "logical")) {
  if (!is.matrix(x) || !(typeof(x) %in% types)) {
    stop_arg(arg, "a numeric matrix", describe(x))
  }
  if (length(x) > .max_elements) {
    stop_arg(arg, sprintf("a matrix of at most %d cells", .max_elements),
             sprintf("one of %.0f cells", length(x)))
  }
  invisible(x)
}

check_double_vector <- function(x, arg, len = NULL, allow_na = TRUE) {
  if (!is.numeric(x) && !is.logical(x) || is.object(x) && !is.numeric(x)) {
    stop_arg(arg, "a numeric vector", describe(x))
  }
  if (!is.null(len) && length(x) != len) {
    stop_arg(arg, sprintf("of length %d", len), sprintf("length %d", length(x)))
  }
  if (!allow_na && anyNA(x)) {
    stop_arg(arg, "free of missing values", describe_element(x, which(is.na(x))[1L]))
  }
  invisible(x)
}

# One number: finite unless `allow_inf`, never NA.
check_number <- function(x, arg, allow_inf = FALSE, min = -Inf) {
  ok <- (is.numeric(x) || is.logical(x) && !anyNA(x)) && length(x) == 1L &&
    !is.na(x) && (allow_inf || is.finite(x)) && x >= min
  if (!ok) {
    what <- if (min > -Inf) sprintf("a number of at least %s", format(min)) else "a single number"
    if (allow_inf) what <- paste(what, "or `Inf`")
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

# 1-based row or column indices into 1..n: whole numbers, no NA.
# Logical vectors of length n select by position; character vectors are
# matched against `names` when given.
as_index <- function(i, n, arg, names = NULL, allow_empty = TRUE) {
  if (is.logical(i) && !anyNA(i) && length(i) == n) {
    i <- which(i)
  } else if (is.character(i) && !is.null(names)) {
    m <- match(i, names)
    if (anyNA(m)) {
      bad <- which(is.na(m))[1L]
      stop_arg(arg, "names that exist", describe_element(i, bad))
    }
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
# one value recycled or one per element.
as_counts <- function(x, n, arg) {
  if (!is.numeric(x) || is.object(x)) stop_arg(arg, "a vector of non-negative whole numbers", describe(x))
  if (length(x) == 1L) x <- rep(x, n)
  if (length(x) != n) stop_arg(arg, sprintf("of length 1 or %d", n), sprintf("length %d", length(x)))
  if (anyNA(x)) stop_arg(arg, "free of missing values", describe_element(x, which(is.na(x))[1L]))
  bad <- which(x < 0 | x != trunc(x) | x > .Machine$integer.max)
  if (length(bad)) {
    stop_arg(arg, "non-negative whole numbers below 2^31", describe_element(x, bad[1L]))
  }
  if (sum(x) > .Machine$integer.max) {
    stop_arg(arg, "counts whose sum stays below 2^31", sprintf("a sum of %.0f", sum(x)))
  }
  as.integer(x)
}
