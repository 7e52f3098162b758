# The nearest-neighbour hot deck: donor pools per class and missing pattern,
# served in one pass under per-donor limits that hold across all pools; its
# units of work for the future runner (nn_match_units(), nn_unit_match()).

#' Nearest-neighbour hot deck
#'
#' Fills the missing cells of each incomplete row (a recipient) with the
#' values of its nearest donor row that may still be used.
#'
#' Recipients are the rows with a missing value in at least one of
#' `variables`. Which rows may serve a recipient as donors is set by
#' `donors`:
#'
#' * `"pattern"` (the default): the rows observed in every variable that the
#'   recipient misses. A donor may miss other variables; it only gives the
#'   values that the recipient lacks. Recipients with the same missing
#'   pattern share one pool of donors, and data without a single complete row
#'   can still be imputed.
#' * `"complete"`: the rows complete in all of `variables`, the same pool
#'   for every recipient (of a class).
#'
#' The distance between a recipient and a donor is taken over the matching
#' variables in which both have a value, and scaled up to the full number of
#' matching variables (except for `"chebyshev"`): `"absolute"` sums absolute
#' differences, `"squared"` squared differences, `"power"` differences
#' raised to `p` (no root is taken), `"chebyshev"` takes the largest
#' difference. A pair without any such variable has no distance and is never
#' matched.
#'
#' The matching variables are divided by their standard deviation or range
#' when `scale` asks for it (a constant variable is left as it is) and then
#' multiplied by `weights`, so that variables on different scales count alike.
#' With a squared or power metric the weight enters squared or to the power.
#'
#' Recipients are served one after another, in the order given by `order`:
#' each takes the nearest donor of its pool whose `donor_limit` is not used
#' up; among donors at the same distance the first row wins. The limits count
#' across all pools and classes: a donor that serves recipients of several
#' missing patterns uses up the same limit. With a finite limit the result
#' depends on the order, since an early recipient may use up a donor that a
#' later one would have liked. `order = "random"` serves them in a random
#' order, drawn with `seed` when given; the seed is used without touching the
#' random number stream of the session. With `by`, donors serve only the
#' recipients of their own class.
#'
#' `k > 1` draws each recipient's donor at random among the `k` nearest
#' donors of its pool that may still be used, with equal probabilities
#' (`draw = "uniform"`) or with probabilities proportional to 1 / distance
#' (`draw = "inverse"`; donors at distance 0, when there are some, share all
#' of it). When several donors tie at the `k`-th distance, the `k` nearest
#' take those of them that come first in row order (`ties = "first"`), or
#' as many of them as are needed drawn at random (`ties = "random"`). With
#' `k = 1`, `ties = "random"` draws the donor among all the nearest. On
#' coarse matching variables many donors lie at the same distance, and
#' always taking the first row biases the imputed values towards the top of
#' the data.
#'
#' Each draw takes two random numbers of its own recipient: the first
#' chooses between the nearer donors (in row order) and the block of donors
#' tied at the `k`-th distance, by their probabilities; the second chooses
#' within the block, in row order. The draws come from `seed` (one is drawn
#' from the session's random numbers without it, and recorded), one random
#' number stream per class, recipients in serving order, so they depend
#' neither on `block_size`, `search`, the number of threads nor the workers
#' of a future plan. `k = 1` with `ties = "first"` draws nothing: it is the
#' exact nearest-neighbour hot deck.
#'
#' `search` chooses how the nearest donors are found: by comparing each
#' recipient with every donor of its pool (`"brute"`), through search trees
#' that skip donors proven farther (`"tree"`), or by the size of the data
#' (`"auto"`). All of them give the same donors, for every setting of `k`,
#' `ties`, `draw` and `donor_limit`. The search runs on `threads` threads of
#' the machine (see Threads); the result does not depend on their number.
#'
#' The recipients are worked through in blocks of `block_size`, the limits
#' that one block used up handed on to the next, so the result is the same
#' as for one large block while memory stays bounded by `block_size` times
#' the number of donors. The default takes blocks of about 2^21 distances;
#' a block is shrunk so that its distances fit the native library's 32-bit
#' element counts.
#'
#' A recipient that finds no donor (its pool is empty, the limits are used
#' up, or it has no usable matching variable) keeps its missing cells.
#' Warnings give the number of recipients and missing patterns without any
#' donor and the number of cells left missing, and [imputation()] lists
#' them; when no cell can be filled at all the warning says so and the data
#' come back as they were, so that a loop over data sets goes on. Data
#' without rows or without a missing cell come back unchanged with an empty
#' record.
#'
#' @section Missing values:
#' A cell is missing when [is.na()] says so: `NA`, and `NaN` in double
#' columns. A `NaN` that nothing fills comes back as `NaN`, and a `NaN` in a
#' matching variable is skipped in distances as `NA` is. With
#' `nan = "value"`, `NaN` is an observed value instead, as it is for the
#' building blocks ([seq_fill()], [mean_fill()], [donor_distances()], ...)
#' and the native routines: it is neither filled nor skipped, and a donor
#' may hand it on.
#'
#' @section Data frames, tibbles and data.tables:
#' The result has the class and attributes of `data`. A data.table comes
#' back as a new, valid data.table (`:=` works on it and never reaches
#' `data`), keeping its key and indices unless a column they cover was
#' filled, in which case they are dropped. The groups of a grouped data
#' frame (`dplyr::group_by()`) are the classes, and the result keeps them;
#' `by` must then be `NULL`, as for dplyr's own `.by`, since the groups
#' already say it (`dplyr::ungroup()` first to impute across them).
#' Neither package is needed otherwise.
#'
#' @section Formulas:
#' `variables` may be a formula `lhs ~ rhs | classes`, in the style of the
#' simputation package: the variables to impute on the left, joined by `+`,
#' the matching variables on the right and the class columns after `|`, e.g.
#' `Ozone + Solar.R ~ Wind + Temp | Month`. A `.` (or a missing left side)
#' stands for the default selection. `match_on` and `by` are then `NULL`.
#'
#' @section Threads:
#' The search for donors runs on several threads. Their number is the
#' `threads` argument, else the option `Zelbrant.threads`, else half of the
#' machine's cores; it is at most 2 while a package check runs (the
#' environment variable `_R_CHECK_LIMIT_CORES_`) and never above
#' `OMP_THREAD_LIMIT`. Without donor limits the recipients are shared out
#' among the threads; under finite limits each class is served by one
#' thread, in the serving order, since a recipient depends on what the
#' earlier ones of its class used up, so a single class runs on one thread.
#' Under a future plan each worker runs on one thread.
#'
#' @section Parallel and cluster runs:
#' When a plan of the future framework is set, e.g.
#' `future::plan("multisession", workers = 4)` for four local cores,
#' `future::plan("cluster", workers = c("node1", "node2"))` for other
#' machines, or a job scheduler through the future.batchtools package, the
#' search for donors is spread over the plan's workers (the future.apply
#' package must be installed, and Zelbrant on every worker). Without a plan,
#' under `plan("sequential")` or with a single worker, everything runs in
#' the session.
#'
#' Donor pools that share no donor of finite `donor_limit` are independent,
#' so with `by` the classes always go to different workers. A pool whose
#' donors are all unlimited (the default `donor_limit = Inf`) is cut into
#' blocks of recipients as well, so that one large class is spread too.
#' Pools joined by donors of finite limit, as the pools of one class are
#' under a common finite limit, stay on one worker and are served there in
#' the serving order, since each recipient depends on what the earlier ones
#' used up. Each worker receives its recipients and the donors of their
#' pools only, not the whole data set.
#'
#' The result is the same as that of the sequential run for every plan and
#' any number of workers: the same donors, values and record (a random
#' serving order is drawn in the session). Errors and warnings reach the
#' session as they would sequentially. Each call under a plan pays about a
#' tenth of a second for sending the units and collecting the results, so
#' small data sets gain nothing. An interrupt stops the call at once;
#' workers still busy with it finish their part in the background, and the
#' next call gets a fresh set of workers of the same plan.
#'
#' @param data A data frame (a tibble, data.table, ...) or a numeric matrix.
#' @param variables The columns to impute, by name, position or logical mask,
#'   or a formula (see Formulas). By default every column that is not a class
#'   column. Any atomic column type can be imputed and keeps its type, levels
#'   and attributes. Each chosen column must have a name of its own in the
#'   data.
#' @param match_on The columns that distances are measured on. By default
#'   every numeric column that is not a class column. Factor and text columns
#'   may be named too: they count Gower-style, 0 where two rows agree and 1
#'   (times the weight) where they differ, in every metric, and are not
#'   scaled. Such a column enters as one indicator column per level, so where
#'   values are missing the rescaling to the full number of matching
#'   variables counts each level as a variable. To take donors of the same
#'   value only, put the column in `by` instead.
#' @param method The distance: `"absolute"`, `"squared"`, `"power"` or
#'   `"chebyshev"`.
#' @param p The exponent for `method = "power"`, a finite number above 0:
#'   with 0 every donor is as near as any other, and below 0 the farthest
#'   would be the nearest. ([donor_distances()] takes any exponent.)
#' @param weights `NULL`, or one non-negative weight per column of `match_on`.
#' @param scale `"sd"` (the default), `"none"` or `"range"`: divide each
#'   matching variable by its standard deviation or range first, so that a
#'   variable counts by its spread, not by its unit. A spread that is not
#'   finite (values near the largest double) is an error naming the column.
#' @param donor_limit How many recipients one donor may serve: a
#'   non-negative whole number or `Inf`, one for all donors or one per row of
#'   `data` (only donor rows are read).
#' @param order The order in which recipients are served: `"data"` (row
#'   order), `"random"`, or a vector of row numbers that lists every
#'   recipient row once (other rows in it are ignored), such as
#'   `order(data$x)`.
#' @param seed `NULL`, or a whole number that makes `order = "random"` and
#'   the draws of `k > 1` or `ties = "random"` reproducible; an error
#'   otherwise, as it would change nothing.
#' @param by Class columns, by name, position or logical mask, or `NULL` for
#'   none. Rows with equal values in every class column form a class; `NA` is
#'   a class value of its own.
#' @param donors Which rows may serve a recipient: `"pattern"`, the rows
#'   observed in every variable that it misses, or `"complete"`, the rows
#'   complete in all of `variables`.
#' @param search How the nearest donors are found: `"auto"`, `"brute"` or
#'   `"tree"`. The donors found are the same.
#' @param block_size `NULL` for automatic, or the number of recipients whose
#'   distances are computed at once.
#' @param k The number of nearest donors to draw from, a whole number; 1
#'   takes the nearest.
#' @param ties `"first"` or `"random"`: how donors at equal distances are
#'   chosen between.
#' @param draw `"uniform"` or `"inverse"`: the probabilities with which one
#'   of the `k` nearest is drawn (used when `k > 1`).
#' @param flags `FALSE`, `TRUE` to add one logical column `<variable>_imp`
#'   per chosen variable, `TRUE` in its filled cells (as the VIM package
#'   does), or a string to use as the suffix instead of `"_imp"`. Data frames
#'   only. Unlike the record, flag columns travel with the rows when the
#'   result is sorted or filtered.
#' @param nan `"missing"` (the default) or `"value"`: whether `NaN` is a
#'   missing value or an observed one (see Missing values).
#' @param threads `NULL`, or the number of threads the search may run on
#'   (see Threads). The result is the same for any number.
#' @return `data` with the missing cells filled, of the same kind and with the
#'   same names, types and attributes (and the flag columns), and an
#'   `"imputation"` attribute that records each imputed cell and its donor
#'   row (see [imputation()]).
#' @family imputation methods
#' @export
#' @examples
#' x <- hotdeck_nn(airquality, match_on = c("Wind", "Temp"))
#' summary(x$Ozone)
#' head(imputation(x))
#'
#' # a donor drawn among the five nearest, reproducibly; or the nearest with
#' # ties broken at random (Month and Day tie often)
#' k5 <- hotdeck_nn(airquality, match_on = c("Month", "Day"), k = 5, seed = 1)
#' tr <- hotdeck_nn(airquality, match_on = "Month", ties = "random", seed = 1)
#' table(imputation(tr)$donor %in% imputation(hotdeck_nn(airquality, match_on = "Month"))$donor)
#'
#' # no row is complete: every row misses a or b, yet each finds donors
#' # observed where it misses
#' d <- data.frame(a = c(1.1, NA, 2.9, NA, 5.2, 6.1),
#'                 b = c(NA, 2.0, NA, 4.1, 4.9, NA),
#'                 x = c(1, 2, 3, 4, 5, 6))
#' imputation(hotdeck_nn(d, match_on = "x"))
#'
#' # the same with airquality once Day is blanked on every complete row:
#' # a recipient missing Ozone takes donors observed in Ozone only
#' aq <- airquality
#' aq$Day[complete.cases(aq)] <- NA
#' y <- hotdeck_nn(aq, variables = c("Ozone", "Solar.R", "Day"),
#'                 match_on = c("Wind", "Temp"))
#' colSums(is.na(y))
#'
#' # each donor used at most twice, recipients in a reproducible random order
#' y <- hotdeck_nn(airquality, donor_limit = 2, order = "random", seed = 1)
#' rec <- imputation(y)
#' max(table(rec$donor[!duplicated(rec$row)]))
#'
#' # donors only from the same month, as a formula, with flag columns
#' z <- hotdeck_nn(airquality, Ozone + Solar.R ~ Wind + Temp | Month, flags = TRUE)
#' head(z)
#' summary(attr(z, "imputation"))
#'
#' if (requireNamespace("VIM", quietly = TRUE)) {
#'   # soil samples: no sample has all 28 elements that are missing in at most
#'   # 90% of them, yet most missing values find a sample that has them
#'   data(chorizonDL, package = "VIM")
#'   share <- colMeans(is.na(chorizonDL))
#'   v <- names(share)[share > 0 & share <= 0.9]
#'   ch <- hotdeck_nn(chorizonDL, variables = v, match_on = c("XCOO", "YCOO"))
#'   table(imputation(ch)$filled)
#' }
hotdeck_nn <- function(data, variables = NULL, match_on = NULL,
                       method = c("absolute", "squared", "power", "chebyshev"), p = NULL,
                       weights = NULL, scale = c("sd", "none", "range"),
                       donor_limit = Inf, order = c("data", "random"), seed = NULL,
                       by = NULL, donors = c("pattern", "complete"),
                       search = c("auto", "brute", "tree"), block_size = NULL,
                       k = 1, ties = c("first", "random"), draw = c("uniform", "inverse"),
                       flags = FALSE, nan = c("missing", "value"), threads = NULL) {
  dset <- dataset_in(data, variables, match_on, by, nan, flags)
  data <- dset$data
  a <- donor_check(data, dset$variables, dset$match_on, method, p, weights, scale, dset$by)
  limit <- as_limits(donor_limit, nrow(data), "donor_limit")
  if (!is.null(seed)) check_seed(seed)
  donors <- check_method(donors, .donor_sets, "donors")
  search <- check_method(search, c("auto", "brute", "tree"), "search")
  if (!is.null(block_size)) {
    check_number(block_size, "block_size", min = 1)
    if (block_size != trunc(block_size)) stop_arg("block_size", "a whole number", describe(block_size))
  }
  k <- check_whole(k, "k")
  ties <- check_method(ties, .ties, "ties")
  draw <- check_method(draw, c("uniform", "inverse"), "draw")
  drawn <- k > 1L || ties == "random"
  threads <- thread_count(threads)
  check_seed_used(seed, order, drawn)
  s <- donor_build(data, a)
  served <- serving_order(order, seed, s$recipients, s$n)

  pl <- pool_layout(s$miss, s$class, donors)
  pool_of <- integer(s$n)
  pool_of[pl$recipients] <- pl$rec_pool
  donor_of <- rep(NA_integer_, s$n)
  if (drawn) {
    seed <- draw_seed(seed)
    u <- nn_uniforms(seed, pl$pool_class[pool_of[served]], max(pl$pool_class))
  }
  if (search != "brute") {
    found <- nn_match_units(s$x, served, pool_of[served], search_pools(pl), s$method, s$p, limit,
                            search, block_size, k, ties, draw, if (drawn) u, threads)
  } else if (!drawn && donors == "pattern" && all(limit >= .dbl_max)) {
    # unlimited donors: each recipient on its own, so the pools can be
    # built and served a bounded part at a time
    found <- nn_match_parts(s$x, served, pool_of[served], pl, s$method, s$p, limit, block_size)
  } else {
    dp <- search_pools(pl, build_pools(pl))
    rp <- pool_of[served]
    if (donors == "complete") {
      # all patterns of a class share its complete rows: one pool per class
      # serves them in fewer, larger blocks
      one <- !duplicated(dp$pool_class)
      rp <- match(dp$pool_class, dp$pool_class[one])[rp]
      dp <- list(pools = dp$pools[one], pool_class = dp$pool_class[one])
    }
    found <- nn_match_units(s$x, served, rp, dp, s$method, s$p, limit, search, block_size,
                            k, ties, draw, if (drawn) u, threads)
    if (donors == "complete") found$empty <- found$empty[match(pl$pool_class, dp$pool_class)]
  }
  empty <- found$empty
  donor_of[served] <- found$donor

  cells <- donor_record(s, donor_of)
  if (any(empty) && any(cells$filled)) warn_empty_pools(pl, empty, donors, length(s$by) > 0L)
  check_filled(cells, if (!all(empty)) "no available donor within reach"
                     else if (donors == "pattern") "no row is observed in every variable that a recipient misses"
                     else "no recipient's class has a row complete in `variables`")
  got <- s$recipients[!is.na(donor_of[s$recipients])]
  out <- transfer_donors(data, s$vars, got, donor_of[got])
  settings <- list(method = s$method, p = if (s$method == "power") s$p, scale = s$scale,
                   weights = s$weights, donor_limit = donor_limit,
                   order = if (is.character(order)) check_method(order, .orders, "order") else "given",
                   seed = seed, by = if (length(s$by)) s$names[s$by], donors = donors,
                   search = search, block_size = block_size, k = if (k > 1L) k,
                   ties = if (drawn) ties, draw = if (k > 1L) draw)
  dataset_out(dset, attach_imputation(out, "nearest-neighbour hot deck", settings, cells), s$vars)
}

# Donor rows held by the pools at once when they are built a part at a
# time (2^25 rows, 128 MB).
.pool_cells <- 2^25

# The brute-force path on pools built a part at a time: consecutive pools
# whose classes hold at most `cells` rows together (a pool holds at most its
# class), each part through one nn_match_units() call on its recipients in
# serving order. Only for unlimited donors, where no recipient depends on
# another. Returns the donor per recipient and which pools were empty.
nn_match_parts <- function(x, rec, rec_pool, lay, method, p, limit, block_size, cells = .pool_cells) {
  if (!length(rec)) return(list(donor = integer(), empty = logical()))
  bound <- as.double(tabulate(lay$class, lay$nk)[lay$pool_class])
  part <- cumsum(bound) %/% cells
  part <- match(part, unique(part))
  donor <- rep(NA_integer_, length(rec))
  empty <- logical(length(bound))
  at <- split(seq_along(rec), structure(part[rec_pool], levels = as.character(seq_len(max(part))),
                                        class = "factor"))
  for (k in seq_along(at)) {
    j <- which(part == k)
    pools <- build_pools(lay, j)
    empty[j] <- lengths(pools) == 0L
    i <- at[[k]]
    res <- nn_match_units(x, rec[i], rec_pool[i] - j[1L] + 1L,
                          list(pools = pools, pool_class = lay$pool_class[j]), method, p, limit,
                          "brute", block_size)
    donor[i] <- res$donor
  }
  list(donor = donor, empty = empty)
}

# nn_match() on the user's plan: the recipients are cut into one unit per
# worker, each with the rows of `x` that its recipients and their pools
# take. Under finite limits a class stays in one unit, its recipients in
# serving order, so every limit is used up as in one call; without, a class
# may be cut into blocks of recipients. The draws come from uniforms drawn
# in the session for every recipient. Gives what nn_match() gives on the
# whole problem.
nn_match_units <- function(x, rec, rec_pool, dp, method, p, limit, search = "auto",
                           block_size = NULL, k = 1L, ties = "first", draw = "uniform", u = NULL,
                           threads = 1L) {
  if (!use_future() || !length(rec)) {
    return(nn_match(x, rec, rec_pool, dp, method, p, limit, search = search, block_size = block_size,
                    k = k, ties = ties, draw = draw, u = u, threads = threads))
  }
  nn_match_split(x, rec, rec_pool, dp, method, p, limit, search, block_size, k, ties, draw, u,
                 n_workers())
}

# The same, cut into at most `w` units that run_units() hands out.
nn_match_split <- function(x, rec, rec_pool, dp, method, p, limit, search, block_size, k, ties, draw,
                           u, w) {
  part <- nn_partition(rec_pool, dp, limit, w)
  units <- lapply(split(seq_along(rec), part), nn_unit, x = x, rec = rec, rec_pool = rec_pool,
                  dp = dp, limit = limit, u = u)
  res <- run_units(units, nn_unit_match, method = method, p = p, search = search,
                   block_size = block_size, k = k, ties = ties, draw = draw)
  nn_gather(units, res, length(rec), limit, length(dp$pool_class))
}

# The donors (rows of `x`), limits left and empty pools of the whole problem
# from those of its units.
nn_gather <- function(units, res, n_rec, limit, n_pools) {
  donor <- rep(NA_integer_, n_rec)
  empty <- logical(n_pools)
  for (k in seq_along(units)) {
    u <- units[[k]]
    donor[u$pos] <- u$rows[res[[k]]$donor]
    # Only the unit whose pools hold a limited donor can change its limit.
    used <- which(res[[k]]$limit != u$limit)
    limit[u$rows[used]] <- res[[k]]$limit[used]
    empty[u$used] <- res[[k]]$empty
  }
  list(donor = donor, limit = limit, empty = empty)
}

# One unit: the positions `pos` of its recipients in `rec` (ascending, so in
# serving order), its rows of `x` (ascending: its recipients and the rows of
# their pools' classes, or of their pools when they are listed), and its
# recipients, pools, limits and uniforms on those rows. Renumbering keeps
# the order of rows, so ties go to the same donor.
nn_unit <- function(pos, x, rec, rec_pool, dp, limit, u = NULL) {
  used <- which(tabulate(rec_pool[pos], length(dp$pool_class)) > 0L)
  take <- logical(nrow(x))
  take[rec[pos]] <- TRUE
  if (!is.null(dp$pools)) {
    for (d in dp$pools[used]) take[d] <- TRUE
  } else {
    take[dp$class %in% dp$pool_class[used]] <- TRUE
  }
  rows <- which(take)
  loc <- integer(nrow(x))
  loc[rows] <- seq_along(rows)
  sub <- list(pool_class = dp$pool_class[used])
  if (!is.null(dp$pools)) sub$pools <- lapply(dp$pools[used], function(d) loc[d])
  if (!is.null(dp$class)) {
    sub$class <- dp$class[rows]
    sub$pid <- dp$pid[rows]
    sub$pat <- dp$pat
    sub$pool_need <- dp$pool_need[used, , drop = FALSE]
  }
  list(pos = pos, rows = rows, used = used, x = x[rows, , drop = FALSE], rec = loc[rec[pos]],
       rec_pool = match(rec_pool[pos], used), dp = sub, limit = limit[rows],
       u = if (!is.null(u)) u[, pos, drop = FALSE])
}

# A unit runs on one thread: the plan's workers share the machine.
nn_unit_match <- function(u, method, p, search, block_size, k, ties, draw) {
  nn_match(u$x, u$rec, u$rec_pool, u$dp, method, p, u$limit, search = search,
           block_size = block_size, k = k, ties = ties, draw = draw, u = u$u, threads = 1L)
}

# The unit (1..w) of each recipient. Under finite limits a class is a
# group that is never cut (pools of different classes share no donor); the
# recipients of unlimited donors may go to any unit. Recipients are lined
# up by class and pool, and the line is cut into runs of about equal cost,
# so the pools of a class, which share donors, mostly travel together. The
# cost of a recipient is the size of its pool (of its class, when the pools
# are not listed).
nn_partition <- function(rec_pool, dp, limit, w) {
  group <- dp$pool_class
  free <- !any(limit < .dbl_max)
  o <- order(group[rec_pool], rec_pool, seq_along(rec_pool), method = "radix")
  g <- group[rec_pool[o]]
  # A piece is a whole class or, without limits, one recipient.
  piece <- if (free) seq_along(o) else cumsum(c(TRUE, g[-1L] != g[-length(g)]))
  size <- if (!is.null(dp$pools)) lengths(dp$pools) else tabulate(dp$class, max(group))[group]
  cost <- as.double(size)[rec_pool[o]]
  out <- integer(length(rec_pool))
  out[o] <- chunk_ids(rowsum(cost, piece, reorder = FALSE)[, 1L], w)[piece]
  out
}
