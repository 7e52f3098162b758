# What the donor hot decks share: the set-up of recipients, donors, matching
# variables and classes (donor_setup()), the serving order, the donor limits,
# the transfer of donor values and the record of donors.

# Cells of one donors x recipients distance block. Up to three copies of a
# block are alive at once (the block, its copy made by .C, the copy handed
# to the matching). 16 MiB stays below glibc's largest mmap threshold, so the
# blocks are reused from the heap instead of being faulted in afresh each
# call, which for 100000 donors cut the time in half.
.block_cells <- 2^21

.distance_methods <- c("absolute", "squared", "power", "chebyshev")
.heuristics <- c("vogel", "modified_vogel", "matrix_minimum", "column_minimum")

# Checks every argument that the two donor hot decks share and lays out what
# they work on: the chosen variables and their missing cells, the recipients
# (rows missing in at least one variable) and donors (rows complete in all),
# the scaled and weighted double matrix of the matching variables, and one
# class per row.
donor_setup <- function(data, variables, match_on, method, p, weights, scale, by) {
  check_data(data)
  n <- nrow(data)
  method <- check_method(method, .distance_methods, "method")
  if (method == "power") {
    if (is.null(p)) stop_arg("p", "a positive number for method \"power\"", "NULL")
    check_number(p, "p")
    if (p <= 0) stop_arg("p", "a positive number", describe(p))
  } else if (!is.null(p)) {
    stop_arg("p", sprintf("NULL unless `method` is \"power\" (it is \"%s\")", method), describe(p))
  }
  scale <- check_method(scale, c("sd", "none", "range"), "scale")
  sel <- select_vars_by(data, variables, by, "impute")
  vars <- sel$vars
  by <- sel$by
  match_on <- if (is.null(match_on)) default_columns(data, by, numeric_only = TRUE) else select_columns(match_on, data, "match_on")
  if (length(match_on) == 0L) {
    stop_arg("match_on", "at least one numeric column to measure distances on", "an empty selection")
  }
  check_unique_names(data, match_on, "match_on")
  check_matching_columns(data, match_on)
  if (!is.null(weights)) {
    check_double_vector(weights, "weights", len = length(match_on), allow_na = FALSE)
    bad <- which(!is.finite(weights) | weights < 0)
    if (length(bad)) {
      stop_arg("weights", "non-negative finite numbers, one per matching variable",
               describe_element(weights, bad[1L]))
    }
  }
  if (as.double(n) * length(match_on) > .max_elements) {
    stop_arg("match_on", sprintf("at most %d cells of matching variables", .max_elements),
             sprintf("%.0f cells", as.double(n) * length(match_on)))
  }

  miss <- missing_matrix(data, vars)
  incomplete <- rowSums(miss) > 0L
  recipients <- which(incomplete)
  donors <- which(!incomplete)

  x <- vapply(match_on, function(k) as.double(get_column(data, k)), double(n))
  dim(x) <- c(n, length(match_on))
  if (scale != "none") {
    s <- vapply(seq_along(match_on), function(k) {
      v <- x[, k]
      v <- v[is.finite(v)]
      if (length(v) < 2L) return(1)
      s <- if (scale == "sd") stats::sd(v) else diff(range(v))
      # Values near the largest double overflow the spread; dividing by Inf
      # would make every distance 0 and hand every recipient the first donor.
      if (!is.finite(s)) {
        stop_arg("match_on", sprintf("columns whose %s is finite for `scale = \"%s\"` (rescale them first)",
                                     if (scale == "sd") "standard deviation" else "range", scale),
                 sprintf("column \"%s\", whose %s overflows", column_names(data)[match_on[k]],
                         if (scale == "sd") "standard deviation" else "range"))
      }
      if (s > 0) s else 1
    }, double(1))
    x <- x / rep(s, each = n)
  }
  if (!is.null(weights)) x <- x * rep(as.double(weights), each = n)

  list(n = n, vars = vars, match_on = match_on, by = by, miss = miss,
       recipients = recipients, donors = donors, x = x,
       class = if (length(by)) class_ids(data, by) else rep(1L, n),
       method = method, p = if (is.null(p)) 1 else as.double(p), scale = scale,
       weights = weights, names = column_names(data))
}

# Matching variables are numeric. A factor or text column has no distance of
# its own: the message says where such a column can go instead.
check_matching_columns <- function(data, match_on) {
  for (k in match_on) {
    v <- get_column(data, k)
    if (is.factor(v) || is.character(v)) {
      stop_arg("match_on", "numeric columns (put a factor or text column in `by` to take donors of the same value only, or match on numeric codes of it)",
               sprintf("column \"%s\", %s", column_names(data)[k], describe(v)))
    }
  }
  check_numeric_columns(data, match_on, "match_on")
}

# Recipients and donors grouped by class, each group in the order given.
by_class <- function(rows, class) split(rows, factor(class[rows], levels = unique(class)))

# Copies each recipient's donor values into its missing cells. Plain double
# columns go through the native transfer on the rows involved only; other
# columns (integer, logical, factor, character, dates) take the same donor
# rows by indexing, which keeps their type, levels and class.
transfer_donors <- function(data, vars, rec, don) {
  if (!length(rec)) return(data)
  plain <- vapply(vars, function(k) {
    v <- get_column(data, k)
    is.double(v) && !is.object(v)
  }, logical(1))
  cols <- vector("list", length(vars))
  if (any(plain)) {
    u <- sort(unique(c(rec, don)))
    if (as.double(length(u)) * sum(plain) > .max_elements) {
      stop_arg("data", sprintf("at most %d cells in the rows and double columns that take part", .max_elements),
               sprintf("%.0f", as.double(length(u)) * sum(plain)))
    }
    x <- vapply(vars[plain], function(k) get_column(data, k)[u], double(length(u)))
    dim(x) <- c(length(u), sum(plain))
    r <- match(rec, u)
    x <- .nat_transfer(x, r - 1L, match(don, u) - 1L)
    for (i in seq_len(sum(plain))) {
      v <- get_column(data, vars[plain][i])
      v[rec] <- x[r, i]
      cols[[which(plain)[i]]] <- v
    }
  }
  for (i in which(!plain)) {
    v <- get_column(data, vars[i])
    m <- is_missing(v[rec])
    v[rec[m]] <- v[don[m]]
    cols[[i]] <- v
  }
  set_columns(data, vars, cols)
}

# The record of a donor hot deck: every missing cell of the chosen
# variables, with the donor row of its recipient (NA where it found none).
donor_record <- function(s, donor_of) {
  cells <- missing_cells(s$miss, s$names[s$vars])
  cells$donor <- donor_of[cells$row]
  cells$filled <- !is.na(cells$donor)
  cells
}


check_donor_limit <- function(donor_limit, n) {
  what <- "a non-negative whole number or `Inf`"
  if (!is.numeric(donor_limit) || is.object(donor_limit)) stop_arg("donor_limit", what, describe(donor_limit))
  if (!(length(donor_limit) %in% c(1L, n))) {
    stop_arg("donor_limit", sprintf("of length 1 or %d (one per row)", n), sprintf("length %.0f", as.double(length(donor_limit))))
  }
  bad <- which(is.na(donor_limit) | donor_limit < 0 |
                 is.finite(donor_limit) & donor_limit != trunc(donor_limit))
  if (length(bad)) {
    stop_arg("donor_limit", what,
             if (length(donor_limit) == 1L) describe(donor_limit) else describe_element(donor_limit, bad[1L]))
  }
  as.double(rep_len(donor_limit, n))
}

check_seed <- function(seed) {
  check_number(seed, "seed")
  if (seed != trunc(seed) || abs(seed) > .Machine$integer.max) {
    stop_arg("seed", "a whole number", describe(seed))
  }
  invisible(seed)
}

# Evaluates `expr` under set.seed(seed) and puts the session's random number
# state back afterwards, also when it had none yet.
with_seed <- function(seed, expr) {
  env <- globalenv()
  had <- exists(".Random.seed", envir = env, inherits = FALSE)
  old <- if (had) get(".Random.seed", envir = env, inherits = FALSE)
  on.exit(if (had) assign(".Random.seed", old, envir = env)
          else if (exists(".Random.seed", envir = env, inherits = FALSE)) rm(".Random.seed", envir = env))
  set.seed(seed)
  expr
}

# A seed only draws the random serving order; given with another order it
# would be ignored without a word.
check_no_seed <- function(seed) {
  if (!is.null(seed)) {
    stop_arg("seed", "NULL unless `order` is \"random\" (it only draws the serving order)", describe(seed))
  }
}

# The recipient rows in the order in which they are served.
serving_order <- function(order, seed, recipients, n) {
  if (is.character(order)) {
    order <- check_method(order, c("data", "random"), "order")
    if (order != "random") check_no_seed(seed)
    if (order == "data" || length(recipients) < 2L) return(recipients)
    perm <- if (is.null(seed)) sample.int(length(recipients)) else with_seed(seed, sample.int(length(recipients)))
    return(recipients[perm])
  }
  if (!is.numeric(order) || is.object(order)) {
    stop_arg("order", "\"data\", \"random\" or a vector of row numbers", describe(order))
  }
  check_no_seed(seed)
  o <- as_index(order, n, "order")
  if (anyDuplicated(o)) stop_arg("order", "row numbers without repeats", describe_element(order, anyDuplicated(o)))
  left <- setdiff(recipients, o)
  if (length(left)) {
    stop_arg("order", "a vector that lists every recipient row",
             sprintf("one without row %d", left[1L]))
  }
  o[o %in% recipients]
}
