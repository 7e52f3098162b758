# The hot deck by donor allocation through the transportation heuristics:
# one problem per donor pool (class and missing pattern), each built from
# its own rows only; allocate_units() hands the classes to the future
# runner.

#' Hot deck by donor allocation
#'
#' Fills the missing cells of each recipient with the values of a donor
#' chosen by a transportation heuristic, which shares out donor capacities
#' among recipient demands so as to keep the total distance low.
#'
#' Recipients, distances, scaling and classes are those of [hotdeck_nn()].
#' Which rows may serve a recipient is set by `donors`, as there:
#' `"pattern"` (the default) takes the rows of its class observed in every
#' variable that the recipient misses, so data without a complete row can
#' be imputed, and splits the cells that no single row has into parts, each
#' with a donor of its own; `"variable"` takes each missing variable from
#' the rows observed in it; `"complete"` takes the rows complete in all of
#' `variables`. A variable that no row observes is skipped with a warning
#' naming it. Each donor may give `capacity` units and each recipient (each
#' part of it) asks for `demand` units. The heuristic allocates units over
#' the donors x recipients distance matrix of one problem: with `"pattern"`
#' or `"variable"` one problem per class and pool (missing pattern, part or
#' variable), served pool after pool (by class, then by the first
#' appearance of the pattern in the data, the sets of parts after the
#' patterns); with `"complete"` one problem per class.
#'
#' By default (`capacity = NULL`) each problem gives every one of its donors
#' the smallest whole number of units that covers the demand of its
#' recipients: their total demand divided by the number of donors, rounded
#' up, afresh in each problem. Every recipient can then be served, and the
#' donors share the recipients about evenly; with more donors than
#' recipients that is 1 unit each. A `capacity` that you give is shared
#' instead by all the problems a donor is in: each problem allocates what
#' the problems before it left, and `capacity = 1` lets a donor serve once
#' in all. The capacities count every part a donor serves.
#' The heuristics:
#'
#' * `"matrix_minimum"` (the default): the cheapest open pair of the whole
#'   matrix first.
#' * `"vogel"`: Vogel's approximation method, penalties on rows and columns.
#'   It works on equal totals; when the capacities of a problem do not add
#'   up to its demands, a dummy recipient (or donor) takes up the difference,
#'   at a cost per donor (or recipient) of its second-smallest distance, so
#'   that its penalty stays near what its real distances make it.
#'   Recipients served by a dummy donor find no donor. `balance = FALSE`
#'   makes unequal totals an error instead.
#' * `"modified_vogel"`: penalties on columns (recipients) only; unequal totals
#'   are allowed.
#' * `"column_minimum"`: recipients in row order, each from its cheapest open
#'   donors.
#'
#' How close they come to the least total distance, measured against an
#' exact transportation solver (`lpSolve::lp.transport`) with the default
#' capacities and demands of 1 (more donors than recipients), as the ratio of
#' the total distances:
#'
#' | data | matrix_minimum | vogel | modified_vogel | column_minimum |
#' |---|---:|---:|---:|---:|
#' | `airquality` | 1.014 | 1.028 | 1.022 | 1.028 |
#' | `VIM::sleep` | 1.006 | 1.078 | 1.026 | 1.015 |
#' | `VIM::tao` | 1.041 | 1.076 | 1.020 | 1.060 |
#' | 400 rows of `VIM::chorizonDL` | 1.060 | 1.052 | 1.239 | 1.474 |
#' | 40 random problems, median | 1.012 | 1.18 | 1.09 | 1.08 |
#'
#' (`scale = "sd"`, complete-row donors.) Where capacities and demands add
#' up alike, Vogel's method comes closest (1.11 against 1.17 for the matrix
#' minimum, on random problems).
#'
#' A recipient takes the donor that gave it the most units; among equal
#' amounts the first donor wins. With demands of 1 that is the one donor
#' allocated to it. A recipient that receives nothing (capacities used up,
#' demand 0, no donor in its pool), or only units from donors it has no
#' usable matching variable in common with, keeps its missing cells; one
#' warning says why, with counts (for instance that the pool's donors have
#' no `capacity` left), and [imputation()] lists them.
#'
#' Ties between equal costs or penalties go to the first donor row, and
#' among recipients to the first recipient row, in every heuristic (in
#' Vogel's method a row still beats a column of equal penalty, and the
#' column-minimum rule serves its recipients in row order). `ties =
#' "random"`, the default, first puts the donors of each problem in a
#' random order drawn from `seed` (one per problem, from its own random
#' number stream), so that every tie between donors, in the heuristic and in
#' the choice of a recipient's donor, is broken at random: on coarse
#' matching variables, always taking the first rows would bias the imputed
#' values towards the top of the data. `"first"` allocates in row order.
#'
#' The defaults `capacity = NULL` and `ties = "random"` replace the
#' `capacity = 1` and `ties = "first"` of earlier versions, and change the
#' results: `capacity = 1, ties = "first"` gives the earlier allocation,
#' except where ties then went to the last rows (see above), and where the
#' matching variables or the parts of recipients differ (see
#' [hotdeck_nn()]).
#'
#' The allocation needs the whole distance matrix of a problem at once: about
#' 12 bytes per donor-recipient pair while a heuristic runs (the matrix and
#' the allocated units), up to twice as much on heavily tied distances. A
#' problem of more than 2^31 - 1 pairs is an error; split the data with `by`
#' or use [hotdeck_nn()].
#'
#' @section Survey weights:
#' With `survey_weights`, a row of weight 0 never donates: it belongs to no
#' problem's donors (it is still a recipient where it is missing), and a
#' part whose pool holds only donors of weight 0 keeps its cells, which the
#' warning counts. Without `capacity`, each donor's capacity is its
#' weighted share of the problem's demand, rounded up: donor d of weight
#' w_d among donors of total weight W, in a problem whose recipients ask
#' for D units, may give ceiling(D w_d / W) units, so that donors serve in
#' proportion to the population they stand for and the capacities cover
#' the demand (with equal weights this is the capacity without weights). A
#' `capacity` that you give is used as given, the weights only keep the
#' donors of weight 0 out, since it already says how much each donor may
#' serve. Without `survey_weights` (the default) nothing changes.
#'
#' @section Multiple imputation:
#' With `m > 1` the result is an object of class `"zelbrant_mi"` (see the
#' section of that name in [hotdeck_nn()]). Each imputation is proper: each
#' problem first draws an approximate Bayesian bootstrap resample of its
#' donors that have capacity left (Rubin and Schenker 1986), as many draws
#' with replacement as it has such donors; a donor drawn `c` times offers
#' `c` times the capacity it has left, so that the total capacity stays the
#' same on average, and keeps for later problems what it did not give. The
#' heuristic then allocates the resample. Each problem and imputation draws
#' from a stream of its own (the bootstrap, then the random ties), and the
#' capacities start afresh in each imputation.
#'
#' @section Parallel and cluster runs:
#' With a plan of the future framework set (see the section of that name in
#' [Zelbrant-package]), the classes are solved on its workers, each class
#' with its own rows only. The problems of one class stay together and are
#' solved in their order, since they hand on the capacities they leave. The
#' result is the same as that of the sequential run for every plan.
#'
#' A plan pays for large problems only: a call on a plan costs about a
#' quarter of a second more (starting and collecting the workers' jobs and
#' sending each its rows), while a problem of `d` donors and `r` recipients
#' takes about `d * r * 25` nanoseconds. So the classes go to the workers
#' only when their problems together are large enough to gain, from about
#' 10^8 donor-recipient pairs on 4 workers (20 classes of 10^4 rows: 9 s
#' without a plan, 2.3 s on 4 workers); smaller calls run in the session
#' under any plan, as fast as without one. One large class is one unit and
#' gains nothing from a plan.
#'
#' @inheritSection random-numbers Random numbers
#' @inheritSection hotdeck_nn Missing values
#' @inheritSection hotdeck_nn Data frames, tibbles and data.tables
#' @inheritSection hotdeck_nn Formulas
#' @inheritParams hotdeck_nn
#' @param heuristic `"matrix_minimum"`, `"vogel"`, `"modified_vogel"` or
#'   `"column_minimum"`.
#' @param capacity Units that each donor can give: `NULL` (the default) for
#'   enough to serve every recipient of each problem (see Details), or
#'   non-negative whole numbers, one for all or one per row of `data` (only
#'   rows that serve as donors are read), shared by all the problems a donor
#'   is in; `capacity = 1` lets each donor serve once.
#' @param demand Units that each recipient asks for, in the same form (only
#'   recipient rows are read).
#' @param balance For `"vogel"`: `TRUE` balances unequal totals with a dummy
#'   donor or recipient, `FALSE` makes them an error. Unused by the other
#'   heuristics.
#' @param ties `"random"` (the default) or `"first"`: whether ties between
#'   donors are broken at random or go to the first row.
#' @param seed `NULL`, or a whole number that makes `ties = "random"` and
#'   `m > 1` reproducible; without it a seed is drawn from the session's
#'   random numbers and recorded. Unused for `ties = "first"` and `m = 1`.
#' @inherit hotdeck_nn return
#' @references
#' Rubin, D. B. and Schenker, N. (1986). Multiple imputation for interval
#' estimation from simple random samples with ignorable nonresponse.
#' *Journal of the American Statistical Association*, 81(394), 366-374.
#' @family imputation methods
#' @export
#' @examples
#' x <- hotdeck_alloc(airquality)
#' head(imputation(x))
#'
#' # Vogel's method on unequal totals: 111 donors of capacity 1 against 42
#' # recipients of demand 1 get a dummy recipient
#' y <- hotdeck_alloc(airquality, heuristic = "vogel", seed = 1)
#' summary(y$Ozone)
#'
#' # no row is complete: every row misses a or b, yet each finds donors
#' d <- data.frame(a = c(1, NA, 3, NA, 5, 6), b = c(NA, 2, NA, 4, 5, NA),
#'                 x = c(1, 2, 3, 4, 5, 6))
#' z <- hotdeck_alloc(d, c("a", "b"), "x", capacity = 2)
#' imputation(z)
#'
#' # donors at equal distances taken in row order instead of at random
#' r <- hotdeck_alloc(airquality, match_on = "Month", heuristic = "column_minimum",
#'                    capacity = 2, ties = "first")
hotdeck_alloc <- function(data, variables = NULL, match_on = NULL, ...,
                          method = c("absolute", "squared", "power", "chebyshev"), p = NULL,
                          weights = NULL, scale = c("sd", "none", "range"),
                          heuristic = c("matrix_minimum", "vogel", "modified_vogel", "column_minimum"),
                          capacity = NULL, demand = 1, balance = TRUE, by = NULL,
                          donors = c("pattern", "complete", "variable"), ties = c("random", "first"),
                          seed = NULL, flags = FALSE, nan = c("missing", "value"), m = 1,
                          survey_weights = NULL) {
  check_dots("hotdeck_alloc", ...)
  dset <- dataset_in(data, variables, match_on, by, nan, flags)
  data <- dset$data
  check_data(data)
  sw <- survey_weights_in(data, survey_weights)
  a <- donor_check(data, dset$variables, dset$match_on, method, p, weights, scale, dset$by, sw$column)
  heuristic <- check_method(heuristic, c("matrix_minimum", setdiff(.heuristics, "matrix_minimum")),
                            "heuristic")
  # Only donor rows of `capacity` and recipient rows of `demand` are read:
  # their totals are checked problem by problem, in allocate_problem().
  if (!is.null(capacity)) capacity <- as_counts(capacity, nrow(data), "capacity", total = FALSE)
  demand <- as_counts(demand, nrow(data), "demand", total = FALSE)
  check_flag(balance, "balance")
  donors <- check_method(donors, .donor_sets, "donors")
  ties <- check_method(ties, rev(.ties), "ties")
  m <- check_m(m, nrow(data))
  drawn <- ties == "random" || m > 1L
  if (!is.null(seed) && !drawn) {
    stop_arg("seed", "NULL unless `ties` is \"random\" or `m` > 1 (it would change nothing)", describe(seed))
  }
  if (drawn) seed <- draw_seed(seed)
  s <- donor_build(data, a)
  names <- s$names[s$vars]

  pl <- donor_pools_rows(skip_unobserved(s$rows, s$n, names), s$n, s$class, donors)
  # rows of survey weight 0 donate to no pool
  all_pools <- pl$pools
  if (!is.null(sw)) pl$pools <- lapply(pl$pools, function(d) d[sw$w[d] > 0])
  # Parts of recipients without any matching value are left out: every cost
  # of theirs would be the no-distance mark, which a heuristic may still
  # choose.
  reach <- rowSums(!is.na(s$x[pl$recipients, , drop = FALSE])) > 0L
  # One problem per pool; with complete-row donors the pools of a class
  # share their donors and make one problem.
  per_pool <- donors != "complete"
  prob <- if (per_pool) pl$rec_pool else pl$pool_class[pl$rec_pool]
  n_prob <- if (per_pool) length(pl$pools) else max(c(0L, pl$pool_class))
  prob_donors <- if (per_pool) pl$pools else {
    first <- match(seq_len(n_prob), pl$pool_class)
    lapply(first, function(k) if (is.na(k)) integer() else pl$pools[[k]])
  }
  rec_of <- split(which(reach), factor(prob[reach], levels = seq_len(n_prob)))
  prob_class <- if (per_pool) pl$pool_class else seq_len(n_prob)
  # With m > 1 each problem and imputation bootstraps its donors from its
  # class's stream, and shuffles them for random ties from one of its own.
  item <- group_items(s$class, pl$recipients, prob, length(prob_class))
  streams <- if (ties == "random") tie_streams(seed, data, s, item, prob_class, m)
  keys <- if (m > 1L) abb_keys(seed, data, s$by, s$class, m)
  n_class <- max(c(1L, s$class))
  donors_mi <- lapply(seq_len(m), function(j) {
    boot <- if (m > 1L) list(keys = keys[(j - 1L) * n_class + prob_class, , drop = FALSE], item = item)
    allocate_units(s$x, s$method, s$p, rec_of, pl$recipients, prob_donors, prob_class, capacity,
                   demand, heuristic, balance, streams[[j]], boot = boot, count = s$count,
                   weight = sw$w)
  })
  donor <- donors_mi[[1L]]

  settings <- list(heuristic = heuristic, method = s$method, p = if (s$method == "power") s$p,
                   scale = s$scale, weights = s$weights, balance = balance,
                   by = if (length(s$by)) s$names[s$by], donors = donors,
                   ties = if (ties == "random") ties, seed = if (drawn) seed,
                   survey_weights = weights_label(sw, s$names))
  rows <- s$rows
  parts <- cell_parts(pl, rows, s$n)
  cols <- part_columns(parts, donor)
  empty <- lengths(all_pools) == 0L
  why <- part_reasons(pl, donor, empty, function(j) pl$pools[j], s$x, "capacity",
                      if (!is.null(sw)) lengths(pl$pools) == 0L & !empty)
  why[is.na(donor) & demand[pl$recipients] == 0L & why == "capacity"] <- "demand"
  warn_unfilled(rows, parts, cols, why, donors, length(s$by) > 0L)
  if (m > 1L) {
    return(new_mi(dset, s$vars, rows, part_matrices(parts, donors_mi),
                  "hot deck by donor allocation", settings, "hotdeck_alloc"))
  }
  out <- fill_missing(data, s$vars, rows, cols)
  dataset_out(dset, attach_imputation(out, new_record("hot deck by donor allocation", settings,
                                                      names, rows, cols)), s$vars)
}


# The streams of random ties, per imputation 1 .. m a list of one per
# problem: that of its class, at the problem's item.
tie_streams <- function(seed, data, s, item, prob_class, m) {
  hashes <- class_hashes(lapply(s$by, function(k) get_column(data, k)), s$class)
  keys <- stream_keys(seed, hashes, "ties", m)
  lapply(seq_len(m), function(j) {
    lapply(seq_along(prob_class), function(k) {
      list(stream = keys[(j - 1L) * nrow(hashes) + prob_class[k], , drop = FALSE], item = item[k])
    })
  })
}

# Solves the problems one after another: problem k allocates the donors
# `prob_donors[[k]]` to the parts `rec_of[[k]]` (positions in `part_row`,
# the row of `x` of each part), and the capacities that it leaves go on to
# the next. Without `capacity` every donor of a problem gets, afresh, the
# smallest whole capacity that covers the problem's demand, or with survey
# weights `weight` its weighted share of the demand (weighted_capacity()). With `boot` (per problem a bootstrap stream, `keys`, and its
# `item`), each problem first draws an approximate Bayesian bootstrap of its
# donors that have capacity left: a donor drawn c times offers c times what
# it has left, and keeps what it did not give, at least 0. With `streams`
# each problem then shuffles its donors with its own stream, for random
# ties. Returns the donor row of every part, NA where there is none.
allocate_problems <- function(x, method, p, rec_of, part_row, prob_donors, capacity, demand,
                              heuristic, balance, streams = NULL, boot = NULL, count = NULL,
                              weight = NULL) {
  s <- list(x = x, method = method, p = p, count = count)
  left <- capacity
  donor <- rep(NA_integer_, length(part_row))
  for (k in seq_along(rec_of)) {
    q <- rec_of[[k]]
    d <- prob_donors[[k]]
    # closed lines take no part in any search, so leaving them out changes
    # no choice and shrinks the matrix
    if (!is.null(left)) d <- d[left[d] > 0L]
    q <- q[demand[part_row[q]] > 0L]
    if (!length(d) || !length(q)) next
    r <- part_row[q]
    offer <- if (!is.null(left)) left[d]
             else if (!is.null(weight)) weighted_capacity(demand[r], weight[d])
             else rep(covering_capacity(demand[r], length(d)), length(d))
    if (!is.null(boot)) {
      times <- abb_counts(length(d), boot$keys[k, , drop = FALSE], boot$item[k])
      keep <- times > 0L
      d <- d[keep]
      offer <- as.integer(pmin(as.double(offer[keep]) * times[keep], .Machine$integer.max))
    }
    if (!is.null(streams) && length(d) > 1L) {
      o <- shuffle_rows(seq_along(d), streams[[k]])
      d <- d[o]
      offer <- offer[o]
    }
    got <- allocate_problem(s, d, r, offer, demand[r], heuristic, balance)
    donor[q] <- got$donor
    if (!is.null(left)) left[d] <- if (!is.null(boot)) pmax(0L, left[d] - (offer - got$left)) else got$left
  }
  donor
}

# Capacities in proportion to the survey weights `w` (all above 0) of the
# donors: each donor's share of the demands `dem`, rounded up, so that they
# cover the demand; equal weights give covering_capacity() to each.
weighted_capacity <- function(dem, w) {
  total <- sum(as.double(dem))
  cap <- ceiling(total * w / sum(w))
  if (sum(cap) > .Machine$integer.max) {
    stop_arg("demand", "counts whose sum within a class, shared out by the survey weights and rounded up, stays below 2^31",
             sprintf("a sum of %.0f", total))
  }
  as.integer(cap)
}

# The smallest whole capacity that, given to each of `nd` donors, covers the
# demands `dem`.
covering_capacity <- function(dem, nd) {
  c <- ceiling(sum(as.double(dem)) / nd)
  if (c * nd > .Machine$integer.max) {
    stop_arg("demand", "counts whose sum within a class, rounded up to a whole capacity per donor, stays below 2^31",
             sprintf("a sum of %.0f", sum(as.double(dem))))
  }
  as.integer(c)
}

# Allocates the donors `d` (capacities `cap` > 0, in the order in which ties
# go to the first) of one problem to its recipients `r` (demands `dem` > 0).
# Returns each recipient's donor row, NA where it received nothing usable,
# and the capacities left.
allocate_problem <- function(s, d, r, cap, dem, heuristic, balance) {
  check_count_total(cap, "capacity", "within a class")
  check_count_total(dem, "demand", "within a class")
  nd <- length(d)
  nr <- length(r)
  supply <- sum(cap)
  need <- sum(dem)
  dummy <- heuristic == "vogel" && supply != need
  if (dummy && !balance) {
    stop_arg("capacity", paste("units that add up, over the donors of each allocation problem (a class",
                               "and pool), to the demand of its recipients for heuristic \"vogel\" (or",
                               "`balance = TRUE`)"),
             sprintf("%.0f units for a demand of %.0f", supply, need))
  }
  extra_col <- dummy && supply > need
  extra_row <- dummy && supply < need
  if ((as.double(nd) + extra_row) * (nr + extra_col) > .max_elements) {
    stop_arg("data", sprintf("classes of at most %d donor-recipient pairs for allocation", .max_elements),
             sprintf("a class of %d donors and %d recipients", nd, nr))
  }
  # The building block breaks ties to the later row and column: the lines
  # go in reversed, so that they fall to the first donor and recipient, and
  # the dummy goes first, so that it loses them (the column-minimum rule
  # serves its columns in order, so its recipients keep theirs).
  ro <- rev(seq_len(nd))
  co <- if (heuristic == "column_minimum") seq_len(nr) else rev(seq_len(nr))
  cost <- problem_costs(s$x[c(d[ro], r[co]), , drop = FALSE], nd, nr, s$method, s$p, extra_row,
                        extra_col, s$count)
  res <- .nat_transport(cost, c(if (extra_row) need - supply, cap[ro]),
                        c(if (extra_col) supply - need, dem[co]), heuristic)
  # At most nd + nr - 1 cells are allocated; the dummy (0 below) and pairs
  # without a distance give no donor.
  i <- (res$cell - 1L) %% nrow(cost) + 1L - extra_row
  j <- (res$cell - 1L) %/% nrow(cost) + 1L - extra_col
  i[i > 0L] <- ro[i[i > 0L]]
  j[j > 0L] <- co[j[j > 0L]]
  keep <- i > 0L & j > 0L & cost[res$cell] < .dbl_max
  o <- order(j[keep], -res$units[keep], i[keep])
  first <- which(keep)[o][!duplicated(j[keep][o])]
  donor <- rep(NA_integer_, nr)
  donor[j[first]] <- d[i[first]]
  # what the dummy recipient took stays with the donors, for later problems
  left <- integer(nd)
  left[ro] <- res$capacity[extra_row + seq_len(nd)]
  if (extra_col) {
    to_dummy <- j == 0L
    left[i[to_dummy]] <- left[i[to_dummy]] + res$units[to_dummy]
  }
  list(donor = donor, left = left)
}

# The nd x nr distance matrix of the donors (rows 1..nd of `x`) to the
# recipients (the rows after), with a dummy row or column, first, when
# asked. It is filled in blocks of recipients, so that no second matrix of
# its size is made on the way. NaN and Inf distances (NaN data, huge
# differences) are not valid costs; they mean as little as a pair without a
# usable variable. The dummy's cost for each line is that line's
# second-smallest cost.
problem_costs <- function(x, nd, nr, method, p, extra_row, extra_col, count = NULL) {
  cost <- matrix(0, nd + extra_row, nr + extra_col)
  donors <- seq_len(nd) - 1L
  b <- max(1L, min(nr, floor(.block_cells / nd)))
  by_row <- list(rep(Inf, if (extra_col) nd else 0L), rep(Inf, if (extra_col) nd else 0L))
  for (from in seq(1L, nr, by = b)) {
    j <- from:min(from + b - 1L, nr)
    blk <- .nat_dist(x, donors, nd + j - 1L, method, p, count = count)
    if (anyNA(blk) || max(blk) == Inf) blk[!is.finite(blk)] <- .dbl_max
    if (extra_col) for (q in seq_along(j)) by_row <- fold_two_smallest(by_row, blk[, q])
    if (extra_row) cost[1L, j] <- second_smallest_by_col(blk)
    cost[extra_row + seq_len(nd), extra_col + j] <- blk
  }
  if (extra_col) cost[, 1L] <- ifelse(is.finite(by_row[[2L]]), by_row[[2L]], by_row[[1L]])
  cost
}

second_smallest_by_col <- function(blk) {
  if (nrow(blk) == 1L) return(blk[1L, ])
  m <- list(rep(Inf, ncol(blk)), rep(Inf, ncol(blk)))
  for (i in seq_len(nrow(blk))) m <- fold_two_smallest(m, blk[i, ])
  m[[2L]]
}

# Folds `v` into the running elementwise smallest (m[[1]]) and second-smallest
# (m[[2]]) values.
fold_two_smallest <- function(m, v) list(pmin(m[[1L]], v), pmin(m[[2L]], pmax(m[[1L]], v)))

# Seconds per donor-recipient pair of a problem, costs and heuristic
# together: the lower end of what they take from 10^6 pairs on (more on
# small problems).
.alloc_pair_seconds <- c(matrix_minimum = 25e-9, vogel = 35e-9, modified_vogel = 25e-9,
                         column_minimum = 12e-9)

# allocate_problems() on the user's plan, when its work pays for the plan
# (plan_pays()). The problems of a class share its
# donors and hand their capacities on, so the classes are the units: each
# carries its rows of `x`, its parts, capacities, demands and streams,
# renumbered on those rows, and solves its problems in their order.
allocate_units <- function(x, method, p, rec_of, part_row, prob_donors, prob_class, capacity,
                           demand, heuristic, balance, streams = NULL, boot = NULL, count = NULL,
                           weight = NULL) {
  size <- as.double(lengths(prob_donors)) * lengths(rec_of)
  if (!use_future() || !length(rec_of) ||
      !plan_pays(sum(size) * .alloc_pair_seconds[[heuristic]], 8 * as.double(length(x)))) {
    return(allocate_problems(x, method, p, rec_of, part_row, prob_donors, capacity, demand,
                             heuristic, balance, streams, boot, count, weight))
  }
  keep <- size > 0
  # classes in the order of their first problem, each to one run
  cls <- unique(prob_class[keep])
  run <- chunk_ids(rowsum(size[keep], prob_class[keep], reorder = FALSE)[, 1L], n_workers())
  units <- lapply(split(which(keep), run[match(prob_class[keep], cls)]), function(k) {
    q <- unlist(rec_of[k], use.names = FALSE)
    rows <- sort(unique(c(part_row[q], unlist(prob_donors[k], use.names = FALSE))))
    loc <- integer(nrow(x))
    loc[rows] <- seq_along(rows)
    list(parts = q, rows = rows, x = x[rows, , drop = FALSE],
         rec_of = unname(split(seq_along(q), rep.int(seq_along(k), lengths(rec_of[k])))),
         part_row = loc[part_row[q]], prob_donors = lapply(prob_donors[k], function(d) loc[d]),
         capacity = capacity[rows], demand = demand[rows], weight = weight[rows], streams = streams[k],
         boot = if (!is.null(boot)) list(keys = boot$keys[k, , drop = FALSE], item = boot$item[k]))
  })
  res <- run_units(units, allocate_unit, method = method, p = p, heuristic = heuristic,
                   balance = balance, count = count)
  donor <- rep(NA_integer_, length(part_row))
  for (i in seq_along(units)) {
    u <- units[[i]]
    donor[u$parts] <- u$rows[res[[i]]]
  }
  donor
}

allocate_unit <- function(u, method, p, heuristic, balance, count = NULL) {
  allocate_problems(u$x, method, p, u$rec_of, u$part_row, u$prob_donors, u$capacity, u$demand,
                    heuristic, balance, u$streams, u$boot, count, u$weight)
}
