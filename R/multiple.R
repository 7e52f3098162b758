# Multiple imputations in one object: the "zelbrant_mi" class (new_mi()),
# the bootstrap of each class's donors that makes the donor hot decks'
# imputations proper (abb_pools()), the completed data sets built on demand
# (complete_mi()), with() over them and the hand-over to mice (as_mids()).
# Its print, summary and plot methods are in R/report.R.
#
# The object keeps the data once and, per imputed variable, its missing
# rows and an integer matrix of the donor row of each cell in each
# imputation (NA where a cell stays missing): m imputations of c missing
# cells cost 4 m c bytes, not m copies of the data.

# Far above what multiple imputation needs (m = 5 to 100), low enough that a
# mistyped m fails at once rather than after hours of draws.
.max_imputations <- 10000L

# The number of imputations for `n` rows, as an integer: a donor matrix of
# every imputation must fit 32-bit offsets.
check_m <- function(m, n) {
  m <- check_whole(m, "m")
  top <- min(.max_imputations, floor(.max_elements / max(1, n)))
  if (m > top) stop_arg("m", sprintf("a whole number from 1 to %.0f for %s", top, plural(n, "row")), describe(m))
  m
}

# `dset` what dataset_in() gave (the data as given and how to restore it),
# `vars` the imputed columns (positions), `rows` their missing rows, `cols`
# per variable an integer matrix of the donor row of each missing cell
# (NA: none) with a column per imputation, `method` and `settings` as for
# new_record(); `fn` names the function for as_mids().
new_mi <- function(dset, vars, rows, cols, method, settings, fn) {
  m <- ncol(cols[[1L]])
  names <- column_names(dset$data)
  settings$m <- m
  rec <- new_record(method, settings, names[vars], rows, cols)
  what <- rep("", length(names))
  what[vars[lengths(rows) > 0L]] <- fn
  structure(list(data = dset$state$input, m = m, method = stats::setNames(what, names),
                 state = dset),
            class = "zelbrant_mi", imputation = rec)
}

# The donor matrices of new_mi() from the donor of every part in each
# imputation (`donor`, a list of one vector per imputation; `parts` the
# part of each missing cell, per variable, as cell_parts() gives them).
part_matrices <- function(parts, donor) {
  m <- length(donor)
  lapply(parts, function(p) {
    d <- matrix(NA_integer_, length(p), m)
    for (j in seq_len(m)) d[, j] <- donor[[j]][p]
    d
  })
}

# A "zelbrant_mi" object as new_mi() made it, whose donor matrices point
# inside the data: a changed object is refused before it fills anything.
check_mi <- function(x, arg = "x") {
  what <- "a multiple imputation (the result of an imputation function with `m > 1`)"
  if (!inherits(x, "zelbrant_mi") || !is.list(x)) stop_arg(arg, what, describe(x))
  if (!mi_intact(x)) stop_arg(arg, what, "one whose parts have been changed")
  invisible(x)
}

# Whether every part that complete_mi(), with() and as_mids() read has the
# shape new_mi() gave it: the data set and its entry state, the count of
# imputations, the method per column and the record's columns.
mi_intact <- function(x) {
  rec <- attr(x, "imputation", exact = TRUE)
  st <- x$state
  if (!inherits(rec, "zelbrant_imputation") || !is.list(rec$columns) || !is.list(rec$settings) ||
      !is.character(rec$method) || length(rec$method) != 1L || !is.list(st) || !is.list(st$state)) {
    return(FALSE)
  }
  d <- st$data
  inner <- st$state
  m <- x$m
  if (!(is.data.frame(d) || is.matrix(d)) || !is.numeric(m) || length(m) != 1L || is.na(m) ||
      m < 2 || m != trunc(m) || m > .max_imputations) {
    return(FALSE)
  }
  n <- nrow(d)
  names <- column_names(d)
  input <- inner$input
  if (!identical(x$data, input) || !(is.data.frame(input) || is.matrix(input)) ||
      nrow(input) != n || ncol(input) != ncol(d)) {
    return(FALSE)
  }
  flags <- inner$flags
  if (!is.null(flags) && !(is.character(flags) && length(flags) == 1L && !is.na(flags))) return(FALSE)
  if (!nan_cells_intact(inner$nan_cells, d)) return(FALSE)
  method <- x$method
  if (!is.character(method) || !identical(names(method), names) || anyNA(method)) return(FALSE)
  vars <- names(rec$columns)
  if (is.null(vars) || anyDuplicated(vars) || !all(vars %in% names) || anyDuplicated(names[names %in% vars])) {
    return(FALSE)
  }
  # by position: a column may be named NA, which `[[` does not find by name
  all(vapply(seq_along(vars), function(k) {
    v <- vars[k]
    col <- rec$columns[[k]]
    if (!is.list(col)) return(FALSE)
    r <- col$rows
    dn <- col$donor
    value <- get_column(d, match(v, names))
    is.atomic(value) && is.null(dim(value)) &&
      is.integer(r) && is.integer(dn) && identical(dim(dn), c(length(r), as.integer(m))) &&
      !anyNA(r) && all(r >= 1L & r <= n) && all(is.na(dn) | dn >= 1L & dn <= n)
  }, logical(1)))
}

# The NaN cells that dataset_in() found, as it lays them out: for a matrix
# one vector of cells, for a data frame one vector of rows per double column
# (named by its position).
nan_cells_intact <- function(cells, d) {
  if (is.null(cells)) return(TRUE)
  if (!is.list(cells)) return(FALSE)
  inside <- function(w, top) is.numeric(w) && !anyNA(w) && all(w >= 1 & w <= top & w == trunc(w))
  if (is.matrix(d)) return(length(cells) == 1L && is.double(d) && inside(cells[[1L]], length(d)))
  if (!length(cells)) return(TRUE)
  k <- suppressWarnings(as.integer(names(cells)))
  !is.null(names(cells)) && !anyNA(k) && all(k >= 1L & k <= ncol(d)) &&
    all(vapply(seq_along(cells), function(i) {
      is.double(.subset2(d, k[i])) && inside(cells[[i]], nrow(d))
    }, logical(1)))
}

# The completed data set of imputation j, of the kind of the data, with its
# own record, as the method with `m = 1` returns it.
complete_one <- function(x, j) {
  rec <- attr(x, "imputation", exact = TRUE)
  dset <- x$state
  data <- dset$data
  names <- column_names(data)
  vars <- match(names(rec$columns), names)
  donor <- lapply(rec$columns, function(col) col$donor[, j])
  rows <- lapply(rec$columns, `[[`, "rows")
  settings <- rec$settings
  settings$m <- NULL
  one <- new_record(rec$method, c(settings, list(imputation = as.integer(j))), names(rec$columns),
                    rows, donor)
  dataset_out(dset, attach_imputation(fill_missing(data, vars, rows, donor), one), vars)
}

# ---- proper imputations: the approximate Bayesian bootstrap of donors ------

# The donor pools of imputation j drawn by the approximate Bayesian
# bootstrap (Rubin and Schenker 1986): each pool resamples its donors with
# replacement as many times as it has donors, and keeps each as often as it
# was drawn (ascending, a row repeated once per draw), so that no pool that
# had donors is left without. `keys` the "bootstrap" streams of the classes
# for every imputation (stream_keys()), `n_class` their number; the b-th
# draw of a pool is draw b of its class's stream for imputation j at the
# pool's `item` (group_items()), so that it depends on nothing else. Pools
# are drawn a bounded number of donors at a time.
abb_pools <- function(pools, pool_class, keys, n_class, j, item, chunk = 2^22) {
  out <- pools
  nd <- lengths(pools)
  todo <- which(nd > 0L)
  end <- cumsum(as.double(nd[todo]))
  from <- 1L
  while (from <= length(todo)) {
    to <- max(from, findInterval(end[from] + chunk - nd[todo[from]], end))
    q <- todo[from:to]
    len <- nd[q]
    g <- rep.int(seq_along(q), len)
    pos <- stream_sample(keys[rep.int((j - 1L) * n_class + pool_class[q], len), , drop = FALSE],
                         rep.int(len, len), item = rep.int(item[q], len), draw = sequence(len) - 1L)
    o <- order(g, pos, method = "radix")
    drawn <- unlist(pools[q], use.names = FALSE)[(cumsum(len) - len)[g[o]] + pos[o]]
    out[q] <- split(drawn, structure(g[o], levels = as.character(seq_along(q)), class = "factor"))
    from <- to + 1L
  }
  unname(out)
}

# How often each of `n` donors of a problem is drawn in its bootstrap
# resample (n draws with replacement): `key` the problem's class stream for
# this imputation (one row of stream_keys()), `item` the problem's item in
# it (group_items()).
abb_counts <- function(n, key, item) {
  tabulate(stream_sample(key, n, item = item, draw = seq_len(n) - 1L), n)
}

# The bootstrap streams of the classes (`class` one per row, `by` the
# class columns) for imputations 1 .. m.
abb_keys <- function(seed, data, by, class, m) {
  cols <- lapply(by, get_column, data = data)
  stream_keys(seed, class_hashes(cols, if (length(by)) class), tag = "bootstrap", m = m)
}

#' Completed data sets of a multiple imputation
#'
#' Builds the completed data sets of a multiple imputation, one at a time,
#' all at once or stacked into one long data frame as
#' `mice::complete(long = TRUE)` gives them. The object keeps the data once
#' and the donor of every imputed cell in every imputation; each data set
#' is made when asked for.
#'
#' The long form puts two columns before those of the data: `.imp`, the
#' number of the imputation, and `.id`, the row number in the data. With
#' `include = TRUE` the data as it was given comes first, as imputation 0;
#' flag columns (`flags =`) are `NA` there.
#'
#' @param x The result of [hotdeck_nn()], [hotdeck_alloc()],
#'   [hotdeck_random()] or [hotdeck_pmm()] with `m > 1`.
#' @param action A whole number from 1 to the number of imputations for that
#'   completed data set, `"all"` for a list of them all, or `"long"` for
#'   one data frame with all of them stacked.
#' @param include `TRUE` to put the data as given before the imputations in
#'   the long form (as `.imp = 0`); only for `action = "long"`.
#' @return A data set of the kind of the imputed data with its record (see
#'   [imputation()]), as the method returns it with `m = 1`; a list of
#'   them; or a data frame (a long form is always a plain data frame).
#' @seealso [as_mids()], [with.zelbrant_mi()]
#' @export
#' @examples
#' mi <- hotdeck_random(airquality, by = "Month", selection = "abb", m = 3, seed = 1)
#' summary(complete_mi(mi, 2)$Ozone)
#' long <- complete_mi(mi, "long")
#' aggregate(Ozone ~ .imp, long, mean)
complete_mi <- function(x, action = 1L, include = FALSE) {
  check_mi(x)
  check_flag(include, "include")
  m <- x$m
  if (is.character(action)) {
    action <- check_method(action, c("long", "all"), "action")
  } else if (!is.numeric(action) || length(action) != 1L || is.na(action) ||
             action != trunc(action) || action < 1 || action > m) {
    stop_arg("action", sprintf("\"long\", \"all\" or a whole number from 1 to %d", m), describe(action))
  }
  if (include && !identical(action, "long")) {
    stop_arg("include", "FALSE unless `action` is \"long\"", "TRUE")
  }
  if (is.numeric(action)) return(complete_one(x, action))
  if (action == "all") return(lapply(seq_len(m), complete_one, x = x))
  nm <- NULL
  long <- lapply(seq_len(m + include) - include, function(j) {
    if (j == 0L) return(NULL)
    d <- complete_one(x, j)
    attr(d, "imputation") <- NULL
    nm <<- column_names(d)
    d <- as.data.frame(d, stringsAsFactors = FALSE)
    names(d) <- nm
    cbind(data.frame(.imp = j, .id = seq_len(nrow(d))), d)
  })
  if (include) {
    # the data as given; flag columns are NA in it (nothing is imputed yet)
    d0 <- as.data.frame(x$data, stringsAsFactors = FALSE)
    names(d0) <- column_names(x$data)
    for (k in setdiff(nm, names(d0))) d0[[k]] <- NA
    long[[1L]] <- cbind(data.frame(.imp = 0L, .id = seq_len(nrow(d0))), d0[nm])
  }
  out <- do.call(rbind, long)
  rownames(out) <- NULL
  out
}

#' Evaluate an analysis in every completed data set
#'
#' `with()` for a multiple imputation, as mice's `with()` for a `mids`
#' object: evaluates `expr` in each completed data set in turn (its columns
#' visible by name) and collects the results in a `mira` object, which
#' `mice::pool()` combines by Rubin's rules. mice is needed for the
#' pooling only.
#'
#' @param data The result of an imputation function with `m > 1`.
#' @param expr An expression, typically a model fit such as
#'   `lm(y ~ x1 + x2)`, evaluated with the columns of each completed data
#'   set in scope, then in the environment of the call.
#' @param ... Unused.
#' @return An object of class `"mira"`: a list with the call and
#'   `analyses`, the m results in imputation order.
#' @seealso [complete_mi()], [as_mids()]
#' @export
#' @examples
#' mi <- hotdeck_nn(airquality, c("Ozone", "Solar.R"), c("Wind", "Temp"), k = 5, m = 5, seed = 1)
#' fits <- with(mi, lm(Ozone ~ Wind + Temp))
#' sapply(fits$analyses, coef)
#' if (requireNamespace("mice", quietly = TRUE)) summary(mice::pool(fits))
with.zelbrant_mi <- function(data, expr, ...) {
  check_mi(data, "data")
  if (...length()) stop_arg("...", "empty (`with()` takes one expression)", describe(..1))
  e <- substitute(expr)
  env <- parent.frame()
  analyses <- lapply(seq_len(data$m), function(j) {
    d <- complete_one(data, j)
    attr(d, "imputation") <- NULL
    if (is.matrix(d)) d <- as.data.frame(d)
    eval(e, as.list(d), env)
  })
  structure(list(call = match.call(), call1 = NULL, nmis = NULL, analyses = analyses),
            class = c("mira", "matrix"))
}

#' Hand a multiple imputation to mice
#'
#' Turns a multiple imputation into a `mids` object of the mice package, so
#' that mice's tools (`with()`, `pool()`, `complete()`, its plots) work on
#' it. Needs the mice package.
#'
#' The conversion is `mice::as.mids()` of the long form with the data as
#' given as imputation 0 (see [complete_mi()]), without the flag columns
#' (`flags =`), which are no variables of the data. The `method` of the
#' `mids` object names the Zelbrant function that imputed each variable
#' (`"hotdeck_nn"`, ...), and `""` for the others; these are no mice
#' methods, so run further mice iterations from a `mice()` call of your own.
#'
#' @param x The result of an imputation function with `m > 1`.
#' @return A `mids` object.
#' @seealso [complete_mi()], [with.zelbrant_mi()]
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
  names <- column_names(x$data)
  bad <- which(is.na(names) | !nzchar(names) | duplicated(names))
  if (length(bad)) {
    stop_arg("x", "a multiple imputation of a data set whose columns have names of their own (mice reads columns by name)",
             sprintf("one whose column %d is %s", bad[1L],
                     if (is.na(names[bad[1L]]) || !nzchar(names[bad[1L]])) "without a name"
                     else sprintf("a second \"%s\"", names[bad[1L]])))
  }
  long <- complete_mi(x, "long", include = TRUE)
  long <- long[c(".imp", ".id", names)]
  # as.mids() runs mice() without iterations, which would move the session's
  # random numbers; its formulas get one fixed environment, so that the
  # same call gives the same object.
  mids <- with_rng(mice::as.mids(long))
  for (i in seq_along(mids$formulas)) environment(mids$formulas[[i]]) <- globalenv()
  mids$method[] <- x$method[names(mids$method)]
  mids
}
