# The one place that hands work to the future framework. A method cuts its
# work into independent units, each carrying the rows it needs, and
# run_units() applies a function of the package to them: on the workers of
# the user's plan when a plan other than sequential is set and future.apply
# is installed, else with lapply() in this session. Provides use_future(),
# n_workers(), run_units(), chunk_units(), and the methods' entries to it:
# nn_match_units() and nn_draw_units() (nearest-neighbour hot deck),
# random_draws() (random hot deck), allocate_units() (allocation).
#
# The results never depend on the plan: every unit is computed by the same
# code on the same numbers wherever it runs, and units that draw random
# numbers carry their own stream. Units go out in contiguous chunks, one per
# worker, so a chunk stops at its first error and the conditions of the
# chunks reach the user in unit order, as they would sequentially.

# TRUE when work goes to the future framework. No plan can have been set
# before future is loaded, so a session without it pays nothing. A plan of
# one worker is run in the session too: sending the units to that worker
# could only add the time of the transfer.
use_future <- function() {
  isNamespaceLoaded("future") && !inherits(future::plan(), "sequential") &&
    future::nbrOfWorkers() > 1 && requireNamespace("future.apply", quietly = TRUE)
}

# The number of workers the units are spread over: 1 without a plan. A
# plan without a fixed number (a job scheduler) is taken as `cap` workers.
n_workers <- function(cap = 64L) {
  if (!use_future()) return(1L)
  w <- future::nbrOfWorkers()
  if (!is.finite(w)) w <- cap
  max(1L, as.integer(w))
}

# Applies FUN(unit, ...) to every element of `units` and returns the list of
# results, in order. FUN must be a function of the package namespace, so that
# no caller's frame travels with it, and `...` must be small: it goes to
# every worker, while each unit goes only to the worker that computes it.
# `cost` (one number per unit) balances the chunks.
run_units <- function(units, FUN, ..., cost = NULL) {
  if (!length(units)) return(list())
  if (!use_future()) return(lapply(units, FUN, ...))
  chunks <- chunk_units(if (is.null(cost)) rep(1, length(units)) else cost, n_workers())
  parts <- lapply(chunks, function(i) units[i])
  # An interrupt leaves the workers busy with their chunks: the next call
  # starts afresh instead of waiting for them.
  if (isTRUE(.workers$busy)) restart_workers()
  out <- withCallingHandlers(
    future.apply::future_lapply(parts, run_chunk, .f = FUN, ...,
                                future.scheduling = Inf, future.seed = FALSE,
                                future.label = "zelbrant-%d"),
    interrupt = function(cond) .workers$busy <- TRUE)
  unlist(out, recursive = FALSE, use.names = FALSE)
}

# Whether an interrupt left workers busy with units nobody waits for.
.workers <- new.env(parent = emptyenv())

# The plan set afresh: its workers are new, the busy ones are let go. (The
# stack goes through a variable: plan() reads a call as the strategy.)
restart_workers <- function() {
  .workers$busy <- FALSE
  stack <- future::plan("list")
  future::plan(stack)
}

# Dotted names, so that no argument in `...` is taken for them.
run_chunk <- function(.part, .f, ...) lapply(.part, .f, ...)

# Splits units 1..length(cost) into at most `n` contiguous runs of about
# equal total cost; a unit goes to the run that holds the middle of its
# cost. chunk_ids() gives the run (1, 2, ... without gaps) of each unit.
chunk_units <- function(cost, n) unname(split(seq_along(cost), chunk_ids(cost, n)))

chunk_ids <- function(cost, n) {
  cost <- pmax(as.double(cost), 0)
  m <- length(cost)
  total <- sum(cost)
  if (n <= 1L || m <= 1L || !(total > 0)) return(rep(1L, m))
  mid <- cumsum(cost) - cost / 2
  # Zero-cost units keep with their neighbours: ids never decrease.
  id <- cummax(pmin(n, floor(mid / total * n) + 1))
  cumsum(c(TRUE, id[-1L] != id[-m]))
}

# nn_match() on the user's plan: the recipients are cut into one unit per
# worker, each with the rows of `x` that its recipients and their pools
# take. Pools that share a donor of finite limit stay in one unit, their
# recipients in serving order, so every limit is used up as in one call;
# a pool whose donors are all unlimited may be cut into blocks of
# recipients. Gives what nn_match() gives on the whole problem.
nn_match_units <- function(x, rec, rec_pool, pools, method, p, limit,
                           search = "auto", block_size = NULL) {
  if (!use_future() || !length(rec)) {
    return(nn_match(x, rec, rec_pool, pools, method, p, limit, search = search, block_size = block_size))
  }
  nn_match_split(x, rec, rec_pool, pools, method, p, limit, search, block_size, n_workers())
}

# The same, cut into at most `w` units that run_units() hands out.
nn_match_split <- function(x, rec, rec_pool, pools, method, p, limit, search, block_size, w) {
  part <- nn_partition(rec_pool, pools, limit, w)
  units <- lapply(split(seq_along(rec), part), nn_unit, x = x, rec = rec, rec_pool = rec_pool,
                  pools = pools, limit = limit)
  res <- run_units(units, nn_unit_match, method = method, p = p, search = search,
                   block_size = block_size)
  nn_gather(units, res, length(rec), limit)
}

# nn_draw() on the user's plan. The draws of a class come from its own
# stream in serving order, so the classes are the units, whatever the
# limits; each unit keeps the class numbers, which pick the streams.
nn_draw_units <- function(x, rec, rec_pool, pools, pool_class, method, p, limit, k, ties, draw,
                          seed, block_size = NULL) {
  if (!use_future() || !length(rec)) {
    return(nn_draw(x, rec, rec_pool, pools, pool_class, method, p, limit, k, ties, draw, seed,
                   block_size))
  }
  nn_draw_split(x, rec, rec_pool, pools, pool_class, method, p, limit, k, ties, draw, seed,
                block_size, n_workers())
}

nn_draw_split <- function(x, rec, rec_pool, pools, pool_class, method, p, limit, k, ties, draw,
                          seed, block_size, w) {
  part <- nn_partition(rec_pool, pools, limit, w, group = pool_class)
  units <- lapply(split(seq_along(rec), part), function(pos) {
    u <- nn_unit(pos, x, rec, rec_pool, pools, limit)
    u$pool_class <- pool_class[u$used]
    u
  })
  res <- run_units(units, nn_unit_draw, method = method, p = p, k = k, ties = ties, draw = draw,
                   seed = seed, block_size = block_size)
  nn_gather(units, res, length(rec), limit)
}

# The donors (rows of `x`) and limits left of the whole problem from those
# of its units.
nn_gather <- function(units, res, n_rec, limit) {
  donor <- rep(NA_integer_, n_rec)
  for (k in seq_along(units)) {
    u <- units[[k]]
    donor[u$pos] <- u$rows[res[[k]]$donor]
    # Only the unit whose pools hold a limited donor can change its limit.
    used <- which(res[[k]]$limit != u$limit)
    limit[u$rows[used]] <- res[[k]]$limit[used]
  }
  list(donor = donor, limit = limit)
}

# One unit: the positions `pos` of its recipients in `rec` (ascending, so in
# serving order), its rows of `x` (ascending), and its recipients, pools and
# limits renumbered on those rows. Renumbering keeps every pool ascending,
# so ties go to the same donor.
nn_unit <- function(pos, x, rec, rec_pool, pools, limit) {
  used <- which(tabulate(rec_pool[pos], length(pools)) > 0L)
  take <- logical(nrow(x))
  take[rec[pos]] <- TRUE
  for (d in pools[used]) take[d] <- TRUE
  rows <- which(take)
  loc <- integer(nrow(x))
  loc[rows] <- seq_along(rows)
  list(pos = pos, rows = rows, used = used, x = x[rows, , drop = FALSE], rec = loc[rec[pos]],
       rec_pool = match(rec_pool[pos], used), pools = lapply(pools[used], function(d) loc[d]),
       limit = limit[rows])
}

nn_unit_match <- function(u, method, p, search, block_size) {
  nn_match(u$x, u$rec, u$rec_pool, u$pools, method, p, u$limit, search = search,
           block_size = block_size)
}

nn_unit_draw <- function(u, method, p, k, ties, draw, seed, block_size) {
  nn_draw(u$x, u$rec, u$rec_pool, u$pools, u$pool_class, method, p, u$limit, k, ties, draw, seed,
          block_size)
}

# The unit (1..w) of each recipient. Pools joined by donors of finite limit
# form a group that is never cut; the recipients of unlimited pools may go
# to any unit. `group`, one number per pool, imposes groups instead.
# Recipients are lined up by group and pool, and the line is cut into runs
# of about equal cost, so the pools of a class, which share donors, mostly
# travel together. The cost of a recipient is the size of its pool.
nn_partition <- function(rec_pool, pools, limit, w, group = NULL) {
  limited <- limit < .dbl_max
  if (!is.null(group)) {
    free <- rep(FALSE, length(pools))
  } else if (any(limited)) {
    group <- limited_groups(pools, limited)
    free <- vapply(pools, function(d) !any(limited[d]), logical(1))
  } else {
    group <- seq_along(pools)
    free <- rep(TRUE, length(pools))
  }
  o <- order(group[rec_pool], rec_pool, seq_along(rec_pool), method = "radix")
  g <- group[rec_pool[o]]
  # A piece is a whole limited group or one recipient of an unlimited pool.
  piece <- cumsum(c(TRUE, g[-1L] != g[-length(g)]) | free[rec_pool[o]])
  cost <- as.double(lengths(pools))[rec_pool[o]]
  out <- integer(length(rec_pool))
  out[o] <- chunk_ids(rowsum(cost, piece, reorder = FALSE)[, 1L], w)[piece]
  out
}

# Groups of pools (one number per pool) that share a donor of finite limit
# (`limited`, per row); a pool without such a donor is a group of its own.
limited_groups <- function(pools, limited) {
  parent <- seq_along(pools)
  root <- function(k) {
    while (parent[k] != k) k <- parent[k]
    k
  }
  owner <- integer(length(limited))
  for (k in seq_along(pools)) {
    d <- pools[[k]]
    d <- d[limited[d]]
    if (!length(d)) next
    for (j in unique(owner[d][owner[d] > 0L])) {
      r <- root(j)
      if (r != k) parent[r] <- k
    }
    owner[d] <- k
  }
  vapply(seq_along(pools), root, integer(1))
}

# The draws of the random hot deck: for each imputation j, list(rec =
# positions in dp$recipients, donor = rows). A class and imputation draw
# from stream (j - 1) * K + k of `streams` (K classes), so the classes are
# the units; on a plan each class travels once, with its pools, weights,
# limits and its m streams.
random_draws <- function(dp, pools_of_class, rec_of_pool, selection, w, limit, streams, m, unlimited) {
  n_class <- length(pools_of_class)
  classes <- which(lengths(pools_of_class) > 0L)
  class_streams <- function(k) streams[(seq_len(m) - 1L) * n_class + k]
  if (!use_future()) {
    return(lapply(seq_len(m), function(j) {
      got <- with_rng(lapply(classes, function(k) {
        draw_class(dp, pools_of_class[[k]], rec_of_pool, selection, w, limit,
                   streams[[(j - 1L) * n_class + k]], unlimited)
      }))
      # (unnamed: names for every recipient would cost more than the draws)
      list(rec = unlist(lapply(got, `[[`, "rec"), use.names = FALSE),
           donor = unlist(lapply(got, `[[`, "donor"), use.names = FALSE))
    }))
  }
  units <- lapply(classes, function(k) {
    random_unit(dp, pools_of_class[[k]], rec_of_pool, w, limit, class_streams(k))
  })
  # limited draws look at every donor of the class for each recipient
  cost <- vapply(units, function(u) {
    length(u$rec) * (1 + any(u$limit < .dbl_max) * length(u$rows))
  }, 0)
  res <- run_units(units, random_unit_draw, selection = selection, unlimited = unlimited, cost = cost)
  lapply(seq_len(m), function(j) {
    list(rec = unlist(Map(function(u, r) u$rec[r[[j]]$rec], units, res), use.names = FALSE),
         donor = unlist(Map(function(u, r) u$rows[r[[j]]$donor], units, res), use.names = FALSE))
  })
}

# One class of the random hot deck, renumbered on its own donor rows and
# recipients; the renumbering keeps every order, so the draws are the same.
random_unit <- function(dp, pk, rec_of_pool, w, limit, streams) {
  rows <- sort(unique(unlist(dp$pools[pk], use.names = FALSE)))
  rec <- sort(unlist(rec_of_pool[pk], use.names = FALSE))
  list(dp = list(pools = lapply(dp$pools[pk], match, rows), rec_pool = match(dp$rec_pool[rec], pk)),
       pk = seq_along(pk), rec_of_pool = lapply(rec_of_pool[pk], match, rec),
       w = w[rows], limit = limit[rows], rows = rows, rec = rec, streams = streams)
}

random_unit_draw <- function(u, selection, unlimited) {
  lapply(u$streams, function(s) {
    with_rng(draw_class(u$dp, u$pk, u$rec_of_pool, selection, u$w, u$limit, s, unlimited))
  })
}

# allocate_problems() on the user's plan. The problems of a class share its
# donors and hand their capacities on, so the classes are the units: each
# carries its rows of `x`, its capacities, demands and streams, renumbered
# on those rows, and solves its problems in their order.
allocate_units <- function(x, method, p, rec_of, prob_donors, prob_class, capacity, demand,
                           heuristic, balance, streams = NULL) {
  if (!use_future() || !length(rec_of)) {
    return(allocate_problems(x, method, p, rec_of, prob_donors, capacity, demand, heuristic,
                             balance, streams))
  }
  size <- as.double(lengths(prob_donors)) * lengths(rec_of)
  keep <- size > 0
  # classes in the order of their first problem, each to one run
  cls <- unique(prob_class[keep])
  run <- chunk_ids(rowsum(size[keep], prob_class[keep], reorder = FALSE)[, 1L], n_workers())
  units <- lapply(split(which(keep), run[match(prob_class[keep], cls)]), function(k) {
    rows <- sort(unique(c(unlist(rec_of[k], use.names = FALSE), unlist(prob_donors[k], use.names = FALSE))))
    loc <- integer(nrow(x))
    loc[rows] <- seq_along(rows)
    list(rows = rows, x = x[rows, , drop = FALSE], rec_of = lapply(rec_of[k], function(r) loc[r]),
         prob_donors = lapply(prob_donors[k], function(d) loc[d]), capacity = capacity[rows],
         demand = demand[rows], streams = streams[k])
  })
  res <- run_units(units, allocate_unit, method = method, p = p, heuristic = heuristic,
                   balance = balance)
  donor_of <- rep(NA_integer_, nrow(x))
  for (i in seq_along(units)) {
    u <- units[[i]]
    donor_of[u$rows] <- u$rows[res[[i]]]
  }
  donor_of
}

allocate_unit <- function(u, method, p, heuristic, balance) {
  allocate_problems(u$x, method, p, u$rec_of, u$prob_donors, u$capacity, u$demand, heuristic,
                    balance, u$streams)
}
