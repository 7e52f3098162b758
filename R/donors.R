# What the donor hot decks share: the set-up of recipients, donors, matching
# variables and classes (donor_setup()), the serving order, the donor limits,
# the transfer of donor values and the record of donors.

# Cells of one donors x recipients distance block. Up to three copies of a
# block are alive at once (the block, its copy made by .C, the copy handed
# to the matching). 16 MiB stays below glibc's largest mmap threshold, so the
# blocks are reused from the heap instead of being faulted in afresh each
# call, which for 100000 donors cut the time in half.
.block_cells <- 2^21

.scales <- c("none", "sd", "range")
.orders <- c("data", "random")

# Checks every argument that the two donor hot decks share and lays out what
# they work on: the chosen variables and their missing cells, the recipients
# (rows missing in at least one variable) and donors (rows complete in all),
# the scaled and weighted double matrix of the matching variables, and one
# class per row.
donor_setup <- function(data, variables, match_on, method, p, weights, scale, by) {
  check_data(data)
  n <- nrow(data)
  method <- check_method(method, .distance_methods, "method")
  p_used <- check_exponent(p, method)
  scale <- check_method(scale, .scales, "scale")
  sel <- select_vars_by(data, variables, by, "impute")
  vars <- sel$vars
  by <- sel$by
  match_on <- if (is.null(match_on)) default_columns(data, by, numeric_only = TRUE) else select_columns(match_on, data, "match_on")
  if (length(match_on) == 0L) {
    stop_arg("match_on", "at least one numeric column to measure distances on", "an empty selection")
  }
  check_numeric_columns(data, match_on, "match_on")
  if (!is.null(weights)) check_weights(weights, length(match_on), "matching variable")
  if (as.double(n) * length(match_on) > .max_elements) {
    stop_arg("match_on", sprintf("at most %d cells of matching variables", .max_elements),
             sprintf("%.0f cells", as.double(n) * length(match_on)))
  }

  miss <- missing_matrix(data, vars)
  incomplete <- rowSums(miss) > 0L
  recipients <- which(incomplete)
  donors <- which(!incomplete)
  if (length(recipients) && !length(donors)) {
    stop_arg("data", "a data set with at least one row complete in `variables`, to serve as a donor")
  }

  x <- vapply(match_on, function(k) as.double(get_column(data, k)), double(n))
  dim(x) <- c(n, length(match_on))
  if (scale != "none") {
    s <- apply(x, 2L, function(v) {
      v <- v[is.finite(v)]
      if (length(v) < 2L) return(1)
      s <- if (scale == "sd") stats::sd(v) else diff(range(v))
      if (s > 0) s else 1
    })
    x <- x / rep(s, each = n)
  }
  if (!is.null(weights)) x <- weight_columns(x, weights)

  list(n = n, vars = vars, match_on = match_on, by = by, miss = miss,
       recipients = recipients, donors = donors, x = x,
       class = if (length(by)) class_ids(data, by) else rep(1L, n),
       method = method, p = p_used, scale = scale,
       weights = weights, names = column_names(data))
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

# The recipient rows in the order in which they are served.
serving_order <- function(order, seed, recipients, n) {
  if (is.character(order)) {
    order <- check_method(order, .orders, "order")
    if (order == "data" || length(recipients) < 2L) return(recipients)
    perm <- if (is.null(seed)) sample.int(length(recipients)) else with_seed(seed, sample.int(length(recipients)))
    return(recipients[perm])
  }
  if (!is.numeric(order) || is.object(order)) {
    stop_arg("order", "\"data\", \"random\" or a vector of row numbers", describe(order))
  }
  o <- as_index(order, n, "order")
  if (anyDuplicated(o)) stop_arg("order", "row numbers without repeats", describe_element(order, anyDuplicated(o)))
  left <- setdiff(recipients, o)
  if (length(left)) {
    stop_arg("order", "a vector that lists every recipient row",
             sprintf("one without row %d", left[1L]))
  }
  o[o %in% recipients]
}
