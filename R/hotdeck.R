# Donor-based hot decks of a whole data set: the nearest-neighbour hot deck,
# served block by block under per-donor limits, and the hot deck by donor
# allocation through the transportation heuristics. Both share the set-up of
# recipients, donors, matching variables and classes in donor_setup().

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
  scale <- check_method(scale, c("none", "sd", "range"), "scale")
  sel <- select_vars_by(data, variables, by, "impute")
  vars <- sel$vars
  by <- sel$by
  match_on <- if (is.null(match_on)) default_columns(data, by, numeric_only = TRUE) else select_columns(match_on, data, "match_on")
  if (length(match_on) == 0L) {
    stop_arg("match_on", "at least one numeric column to measure distances on", "an empty selection")
  }
  check_numeric_columns(data, match_on, "match_on")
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
  if (!is.null(weights)) x <- x * rep(as.double(weights), each = n)

  list(n = n, vars = vars, match_on = match_on, by = by, miss = miss,
       recipients = recipients, donors = donors, x = x,
       class = if (length(by)) class_ids(data, by) else rep(1L, n),
       method = method, p = if (is.null(p)) 1 else as.double(p), scale = scale,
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

# ---- Nearest-neighbour hot deck -------------------------------------------

#' Nearest-neighbour hot deck
#'
#' Fills the missing cells of each incomplete row (a recipient) with the
#' values of its nearest complete row (a donor) that may still be used.
#'
#' Recipients are the rows with a missing value in at least one of
#' `variables`, donors the rows complete in all of them. The distance between
#' a recipient and a donor is taken over the matching variables in which both
#' have a value, and scaled up to the full number of matching variables
#' (except for `"chebyshev"`): `"absolute"` sums absolute differences,
#' `"squared"` squared differences, `"power"` differences raised to `p`
#' (no root is taken), `"chebyshev"` takes the largest difference. A pair
#' without any such variable has no distance and is never matched.
#'
#' The matching variables are divided by their standard deviation or range
#' when `scale` asks for it (a constant variable is left as it is) and then
#' multiplied by `weights`, so that variables on different scales count alike.
#' With a squared or power metric the weight enters squared or to the power.
#'
#' Recipients are served one after another, in the order given by `order`:
#' each takes its nearest donor whose `donor_limit` is not used up; among
#' donors at the same distance the first row wins. With a finite limit the
#' result depends on the order, since an early recipient may use up a donor
#' that a later one would have liked. `order = "random"` serves them in a
#' random order, drawn with `seed` when given; the seed is used without
#' touching the random number stream of the session. With `by`, donors serve
#' only the recipients of their own class.
#'
#' The recipients are worked through in blocks of `block_size`, the limits
#' that one block used up handed on to the next, so the result is the same
#' as for one large block while memory stays bounded by `block_size` times
#' the number of donors. The default takes blocks of about 2^21 distances;
#' a block is shrunk so that its distances fit the native library's 32-bit
#' element counts.
#'
#' A recipient that finds no donor (the limits are used up, it has no usable
#' matching variable, or its class has no donor) keeps its missing cells.
#' A warning gives their number and [imputation()] lists them; when no cell
#' can be filled at all the call stops with an error.
#'
#' @section Missing values:
#' A cell is missing when it is `NA`. In double columns an ordinary `NaN` is
#' an observed value, as it is for the native routines: it is neither filled
#' nor skipped in distances.
#'
#' @param data A data frame or a numeric matrix.
#' @param variables The columns to impute, by name, position or logical mask.
#'   By default every column that is not a class column. Any atomic column
#'   type can be imputed and keeps its type, levels and attributes.
#' @param match_on The numeric columns that distances are measured on. By
#'   default every numeric column that is not a class column.
#' @param method The distance: `"absolute"`, `"squared"`, `"power"` or
#'   `"chebyshev"`.
#' @param p The exponent for `method = "power"`, a positive number.
#' @param weights `NULL`, or one non-negative weight per column of `match_on`.
#' @param scale `"none"`, `"sd"` or `"range"`: divide each matching variable
#'   by its standard deviation or range first.
#' @param donor_limit How many recipients one donor may serve: a
#'   non-negative whole number or `Inf`, one for all donors or one per row of
#'   `data` (only donor rows are read).
#' @param order The order in which recipients are served: `"data"` (row
#'   order), `"random"`, or a vector of row numbers that lists every
#'   recipient row once (other rows in it are ignored), such as
#'   `order(data$x)`.
#' @param seed `NULL`, or a whole number that makes `order = "random"`
#'   reproducible. Ignored for other orders.
#' @param by Class columns, by name, position or logical mask, or `NULL` for
#'   none. Rows with equal values in every class column form a class; `NA` is
#'   a class value of its own.
#' @param block_size `NULL` for automatic, or the number of recipients whose
#'   distances are computed at once.
#' @return `data` with the missing cells filled, of the same kind and with the
#'   same names, types and attributes, and an `"imputation"` attribute that
#'   records each imputed cell and its donor row (see [imputation()]).
#' @family imputation methods
#' @export
#' @examples
#' x <- hotdeck_nn(airquality, match_on = c("Wind", "Temp"), scale = "sd")
#' summary(x$Ozone)
#' head(imputation(x))
#'
#' # each donor used at most twice, recipients in a reproducible random order
#' y <- hotdeck_nn(airquality, donor_limit = 2, order = "random", seed = 1)
#' rec <- imputation(y)
#' max(table(rec$donor[!duplicated(rec$row)]))
#'
#' # donors only from the same month
#' z <- hotdeck_nn(airquality, variables = c("Ozone", "Solar.R"), by = "Month")
#' imputation(z)
hotdeck_nn <- function(data, variables = NULL, match_on = NULL,
                       method = c("absolute", "squared", "power", "chebyshev"), p = NULL,
                       weights = NULL, scale = c("none", "sd", "range"),
                       donor_limit = Inf, order = c("data", "random"), seed = NULL,
                       by = NULL, block_size = NULL) {
  s <- donor_setup(data, variables, match_on, method, p, weights, scale, by)
  limit <- check_donor_limit(donor_limit, s$n)
  if (!is.null(seed)) check_seed(seed)
  if (!is.null(block_size)) {
    check_number(block_size, "block_size", min = 1)
    if (block_size != trunc(block_size)) stop_arg("block_size", "a whole number", describe(block_size))
  }
  served <- serving_order(order, seed, s$recipients, s$n)

  donor_of <- rep(NA_integer_, s$n)
  rec_by <- by_class(served, s$class)
  don_by <- by_class(s$donors, s$class)
  for (k in names(rec_by)) {
    r <- rec_by[[k]]
    d <- don_by[[k]]
    if (!length(d) || !length(r)) next
    m <- nn_blocks(s$x[c(d, r), , drop = FALSE], length(d), s$method, s$p, limit[d], block_size)
    donor_of[r[m > 0L]] <- d[m[m > 0L]]
  }

  cells <- donor_record(s, donor_of)
  check_filled(cells, "no available donor within reach")
  got <- s$recipients[!is.na(donor_of[s$recipients])]
  out <- transfer_donors(data, s$vars, got, donor_of[got])
  settings <- list(method = s$method, p = if (s$method == "power") s$p, scale = s$scale,
                   weights = s$weights, donor_limit = donor_limit,
                   order = if (is.character(order)) check_method(order, c("data", "random"), "order") else "given",
                   seed = seed, by = if (length(s$by)) s$names[s$by], block_size = block_size)
  attach_imputation(out, "nearest-neighbour hot deck", settings, cells)
}

# Matches the recipients of one class, rows nd + 1 ... of `x` in serving
# order, to its donors, rows 1 ... nd, one block of recipients at a time.
# The limits consumed by a block go on to the next, so the blocks serve the
# recipients exactly as one call over all of them would. Returns the
# 1-based donor position per recipient, 0 where none was found.
nn_blocks <- function(x, nd, method, p, limit, block_size) {
  nr <- nrow(x) - nd
  b <- nn_block_rows(nd, nr, block_size)
  limit[is.infinite(limit)] <- .dbl_max
  donors <- seq_len(nd) - 1L
  match <- integer(nr)
  for (from in seq(1L, nr, by = b)) {
    if (!any(limit > 0)) break
    to <- min(from + b - 1L, nr)
    dist <- .nat_dist(x, donors, nd + (from:to) - 1L, method, p)
    res <- .nat_match(dist, seq_len(to - from + 1L) - 1L, limit)
    limit <- res$limit
    match[from:to] <- res$match
  }
  match
}

# Recipients per block: the requested number, or as many as keep the block
# near .block_cells distances; never more than fit 32-bit element offsets.
nn_block_rows <- function(nd, nr, block_size) {
  b <- if (is.null(block_size)) max(1, floor(.block_cells / nd)) else block_size
  as.integer(max(1, min(b, floor(.max_elements / nd), nr)))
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

# The recipient rows in the order in which they are served.
serving_order <- function(order, seed, recipients, n) {
  if (is.character(order)) {
    order <- check_method(order, c("data", "random"), "order")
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

# ---- Hot deck by donor allocation -------------------------------------------

#' Hot deck by donor allocation
#'
#' Fills the missing cells of each recipient with the values of a donor
#' chosen by a transportation heuristic, which shares out donor capacities
#' among recipient demands so as to keep the total distance low.
#'
#' Recipients, donors, distances, scaling and classes are those of
#' [hotdeck_nn()]. Each donor may give `capacity` units and each recipient
#' asks for `demand` units; the heuristic allocates units over the
#' donors x recipients distance matrix of each class:
#'
#' * `"vogel"`: Vogel's approximation method, penalties on rows and columns.
#'   It needs the capacities of a class to add up to its demands; otherwise
#'   the call stops, unless `balance = TRUE` adds a dummy donor (or
#'   recipient) at distance zero that takes up the difference. Recipients
#'   served by a dummy donor find no donor.
#' * `"modified_vogel"`: penalties on columns (recipients) only; unequal totals
#'   are allowed.
#' * `"matrix_minimum"`: the cheapest open pair of the whole matrix first.
#' * `"column_minimum"`: recipients in row order, each from its cheapest open
#'   donors.
#'
#' A recipient takes the donor that gave it the most units; among equal
#' amounts the first donor row wins. With demands of 1 that is the one donor
#' allocated to it. A recipient that receives nothing (capacities used up,
#' demand 0), or only units from donors it has no usable matching variable
#' in common with, keeps its missing cells; a warning gives their number and
#' [imputation()] lists them.
#'
#' The allocation needs the whole distance matrix of a class at once, so a
#' class of more than 2^31 - 1 donor-recipient pairs is an error; split the
#' data with `by` or use [hotdeck_nn()].
#'
#' @inheritSection hotdeck_nn Missing values
#' @inheritParams hotdeck_nn
#' @param heuristic `"vogel"`, `"modified_vogel"`, `"matrix_minimum"` or
#'   `"column_minimum"`.
#' @param capacity Units that each donor can give: non-negative whole
#'   numbers, one for all or one per row of `data` (only donor rows are read).
#' @param demand Units that each recipient asks for, in the same form (only
#'   recipient rows are read).
#' @param balance `TRUE` to balance unequal totals for `"vogel"` with a dummy
#'   donor or recipient at distance zero; unused by the other heuristics.
#' @inherit hotdeck_nn return
#' @family imputation methods
#' @export
#' @examples
#' x <- hotdeck_alloc(airquality, heuristic = "matrix_minimum", scale = "sd")
#' head(imputation(x))
#'
#' # Vogel's method wants equal totals: 111 donors of capacity 1 against
#' # 42 recipients of demand 1 need a dummy recipient
#' y <- hotdeck_alloc(airquality, heuristic = "vogel", balance = TRUE)
#' summary(y$Ozone)
hotdeck_alloc <- function(data, variables = NULL, match_on = NULL,
                          method = c("absolute", "squared", "power", "chebyshev"), p = NULL,
                          weights = NULL, scale = c("none", "sd", "range"),
                          heuristic = c("vogel", "modified_vogel", "matrix_minimum", "column_minimum"),
                          capacity = 1, demand = 1, balance = FALSE, by = NULL) {
  s <- donor_setup(data, variables, match_on, method, p, weights, scale, by)
  heuristic <- check_method(heuristic, .heuristics, "heuristic")
  capacity <- check_units(capacity, s$n, "capacity")
  demand <- check_units(demand, s$n, "demand")
  check_flag(balance, "balance")

  # Recipients without any matching value are left out of the problem: every
  # cost of theirs would be the no-distance mark, which a heuristic may
  # still choose.
  reach <- s$recipients[rowSums(!is.na(s$x[s$recipients, , drop = FALSE])) > 0L]
  donor_of <- rep(NA_integer_, s$n)
  rec_by <- by_class(reach, s$class)
  don_by <- by_class(s$donors, s$class)
  for (k in names(rec_by)) {
    r <- rec_by[[k]]
    d <- don_by[[k]]
    if (!length(d) || !length(r)) next
    got <- allocate_class(s, d, r, capacity[d], demand[r], heuristic, balance)
    donor_of[r] <- got
  }

  cells <- donor_record(s, donor_of)
  check_filled(cells, "no donor allocated")
  got <- s$recipients[!is.na(donor_of[s$recipients])]
  out <- transfer_donors(data, s$vars, got, donor_of[got])
  settings <- list(heuristic = heuristic, method = s$method, p = if (s$method == "power") s$p,
                   scale = s$scale, weights = s$weights, balance = balance,
                   by = if (length(s$by)) s$names[s$by])
  attach_imputation(out, "hot deck by donor allocation", settings, cells)
}

# Allocates the donors `d` of one class to its recipients `r` and returns
# each recipient's donor row, NA where it received nothing usable.
allocate_class <- function(s, d, r, cap, dem, heuristic, balance) {
  for (what in c("capacity", "demand")) {
    total <- sum(as.double(if (what == "capacity") cap else dem))
    if (total > .max_elements) {
      stop_arg(what, "counts whose sum within a class stays below 2^31", sprintf("a sum of %.0f", total))
    }
  }
  nd <- length(d)
  nr <- length(r)
  dummy <- heuristic == "vogel" && sum(cap) != sum(dem)
  if (dummy && !balance) {
    stop_arg("capacity", sprintf(
      "a vector adding up to the total demand (%d) for heuristic \"vogel\" (or set `balance = TRUE`)",
      sum(dem)), sprintf("one adding up to %d", sum(cap)))
  }
  if ((as.double(nd) + dummy) * (nr + dummy) > .max_elements) {
    stop_arg("data", sprintf("classes of at most %d donor-recipient pairs for allocation", .max_elements),
             sprintf("a class of %d donors and %d recipients", nd, nr))
  }
  cost <- .nat_dist(s$x, d - 1L, r - 1L, s$method, s$p)
  # NaN and Inf distances (NaN data, huge differences) are not valid costs;
  # they mean as little as a pair without a usable variable.
  if (anyNA(cost) || any(is.infinite(cost))) cost[!is.finite(cost)] <- .dbl_max
  if (dummy) {
    if (sum(cap) > sum(dem)) {
      cost <- cbind(cost, 0)
      dem <- c(dem, sum(cap) - sum(dem))
    } else {
      cost <- rbind(cost, 0)
      cap <- c(cap, sum(dem) - sum(cap))
    }
  }
  a <- .nat_alloc(cost, cap, dem, heuristic)$allocation
  # At most nd + nr - 1 cells are allocated: read them sparsely, leaving out
  # the dummy and pairs without a distance.
  w <- which(a > 0L, arr.ind = TRUE)
  w <- w[w[, 1L] <= nd & w[, 2L] <= nr & cost[w] < .dbl_max, , drop = FALSE]
  w <- w[order(w[, 2L], -a[w], w[, 1L]), , drop = FALSE]
  first <- !duplicated(w[, 2L])
  out <- rep(NA_integer_, nr)
  out[w[first, 2L]] <- d[w[first, 1L]]
  out
}

check_units <- function(x, n, arg) {
  if (length(x) == 1L) rep(as_counts(x, 1L, arg), n) else as_counts(x, n, arg)
}
