# Nearest available donors per recipient, over donor pools: nn_match(), and
# the index it builds, which a caller may serve several times with other
# limits and weights: nn_index() and nn_serve(). search_pools() describes
# the pools of a pool layout as the index reads them.
#
# Every path gives the same donors and consumes the same limits. "brute"
# drives the native distance and matching entries on blocks of recipients
# (and, for draws, the plain rule of R/draws.R). The others use the search
# library (ZelbrantSearch), which splits the donors of each class into
# groups and prunes those that a bound proves strictly farther: "tree"
# builds a kd-tree of every group, "scan" scans every group in tiles, and
# "auto" scans the small or rarely asked groups and builds trees of the rest.
#
# A pool is a class and the imputed variables its donors must have: its
# donors are the rows of the class whose own missing imputed variables (its
# mask) share none of them. The search reads that description, not lists of
# donor rows, so that many missing patterns cost no list per pattern.

# The pools of a pool layout (pool_layout()) as the search reads them:
# per row its class and mask (`class`, `pid`, a row of `pat`: the imputed
# variables it misses); per pool its class and the variables its donors
# must have (`pool_need`: those its recipients miss, or all of them for
# complete-row donors). `pools`, the donor rows of each pool, is what the
# brute-force path reads; it is added only when given.
search_pools <- function(lay, pools = NULL) {
  need <- lay$pool_miss
  if (identical(lay$donors, "complete")) need[] <- TRUE
  list(class = as.integer(lay$class), pid = as.integer(lay$pid), pat = lay$pat,
       pool_class = as.integer(lay$pool_class), pool_need = need, pools = pools)
}

# Pools given as lists of donor rows (ascending, no repeats), as the search
# reads them: pools that share a row form a class (`pool_class` is that
# class, not the data's), in which pool j needs variable j (its place among the class's
# pools) and a row misses the variables of the class's pools that do not
# hold it. Returns the lists alone, for the brute-force path, when the
# membership table would exceed `cells` cells.
listed_pools <- function(pools, pool_class, n, cells = 2^26) {
  np <- length(pools)
  out <- list(pools = pools, pool_class = pool_class)
  if (!np) return(out)
  comp <- pool_groups(pools, n)
  cls <- match(comp, unique(comp))
  pos <- class_positions(cls) + 1L
  nv <- max(tabulate(cls))
  if (as.double(n) * nv > cells) return(out)
  rows <- unlist(pools, use.names = FALSE)
  pj <- rep.int(seq_len(np), lengths(pools))
  row_class <- rep(NA_integer_, n)
  row_class[rows] <- cls[pj]
  miss <- matrix(TRUE, n, nv)
  miss[cbind(rows, pos[pj])] <- FALSE
  pid <- pattern_ids(miss)
  need <- matrix(FALSE, np, nv)
  need[cbind(seq_len(np), pos)] <- TRUE
  list(pools = pools, pool_class = cls, class = row_class, pid = pid,
       pat = miss[first_rows(pid), , drop = FALSE], pool_need = need)
}

# Serves the recipients `rec` (rows of `x`, in serving order), each from the
# donors of its pool `rec_pool[i]` of `dp` (search_pools(); "brute" reads its
# `pools`), under the per-row limits `limit` (Inf for none), which hold
# across all pools. With k = 1 and ties "first" every recipient takes, among
# its pool's donors with a limit above 0, the one at the smallest distance
# below DBL_MAX, ties to the lowest row; otherwise it draws among its k
# nearest by the rule of nn_draw_rule(), from its two uniforms `u[, i]`. The
# donor's limit drops by one. `weight`: NULL, or per row the whole number of
# copies it counts for (0: not a donor), in k and in the draws. `mass`:
# NULL, or per row its survey weight, which weighs the draws (a copy weighs
# its mass) but counts in no k (see nn_draw_rule()). `count`: per
# column of `x`, as counted matching columns have it (NULL for 1 each).
# Returns list(donor = row per recipient or NA, limit = limits left, empty =
# per pool whether no row of its class may serve it). `progress`: a bar for runs that take more than two seconds, only ever in
# an interactive session.
nn_match <- function(x, rec, rec_pool, dp, method, p = 1, limit,
                     search = c("auto", "brute", "tree", "scan"), block_size = NULL,
                     progress = interactive(), k = 1L, ties = "first", draw = "uniform", u = NULL,
                     weight = NULL, count = NULL, threads = 1L, mass = NULL) {
  search <- match.arg(search)
  limit <- as.double(limit)
  if (!length(rec)) {
    empty <- if (is.null(dp$pools)) logical(length(dp$pool_class)) else lengths(dp$pools) == 0L
    return(list(donor = integer(), limit = limit, empty = empty))
  }
  if (!is.double(x)) storage.mode(x) <- "double"
  drawn <- k > 1L || ties == "random"
  meter <- progress_meter(length(rec), isTRUE(progress) && interactive())
  on.exit(meter(NULL))
  # pools given only as lists of rows are for the brute-force path
  if (is.null(dp$class)) search <- "brute"
  if (search == "brute") {
    res <- if (drawn || !is.null(weight)) {
      nn_draw(x, rec, rec_pool, dp$pools, method, p, limit, k, ties, draw, u, weight, block_size, count,
              mass)
    } else {
      nn_brute(x, rec, rec_pool, dp$pools, method, p, limit, block_size, meter, count)
    }
    res$empty <- lengths(dp$pools) == 0L
    return(res)
  }
  scan_max <- switch(search, auto = .scan_max, tree = c(-1, 0), scan = c(Inf, Inf))
  index <- nn_index(x, dp, method, p, tabulate(rec_pool, length(dp$pool_class)), count, scan_max,
                    threads)
  on.exit(nn_index_free(index), add = TRUE)
  res <- nn_serve(index, rec, rec_pool, limit, weight, k, ties, draw, u, threads, block_size, meter,
                  mass)
  res$empty <- .Call(C_search_empty$address, index$ptr)
  res
}

# A donor group asked by at most this many recipients (more for large
# groups, see search.h), or with at most this many pairs of a point and a
# recipient, is scanned in tiles, not built into a tree: below either,
# building (or, in ten dimensions, walking) a tree costs more than the scans
# it saves.
.scan_max <- c(recipients = 32, pairs = 2^20)

# The search index of the pools `dp` over the matching matrix `x`: every
# donor row of every pool, split by class, matching columns present and
# equal values, in kd-trees and scan lists. `nrec`: per pool, how many
# recipients will ask it (it decides what is scanned); `count`: per column
# of `x` (NULL for 1 each); `scan_max`: c(-1, 0) for trees only, c(Inf, Inf)
# for scans only; `threads`: for the parts of the build that run on threads.
#
# The index outlives a serving: nn_serve() may run on it any number of
# times, each with limits and weights of its own (a bootstrap resample of
# the donors as weights, rows left out at 0), and returns what one
# nn_match() call with those limits and weights returns. The trees are
# built once. Free it with nn_index_free() when done (the garbage collector
# does so otherwise). Its routines are called through their registered
# addresses: the symbols belong to the package's second library, and R CMD
# check would take a symbol of another library for a call into another
# package.
nn_index <- function(x, dp, method, p = 1, nrec = NULL, count = NULL, scan_max = .scan_max,
                     threads = 1L) {
  if (!is.double(x)) storage.mode(x) <- "double"
  np <- length(dp$pool_class)
  if (is.null(nrec)) nrec <- rep(Inf, np)
  if (is.null(count)) count <- rep(1, ncol(x))
  pat <- dp$pat
  storage.mode(pat) <- "logical"
  need <- dp$pool_need
  storage.mode(need) <- "logical"
  ptr <- .Call(C_search_new$address, x, as.double(count), as.integer(dp$class), as.integer(dp$pid),
               pat, as.integer(dp$pool_class), need, as.double(nrec),
               match(method, .distance_methods) - 1L, as.double(p), as.double(scan_max),
               as.integer(threads))
  list(ptr = ptr, n = nrow(x), np = np)
}

nn_index_free <- function(index) invisible(.Call(C_search_free$address, index$ptr))

# One serving of `rec` from pools `rec_pool` on `index`, under `limit` and
# `weight` (see nn_match()); `threads`: how many threads of the machine it
# may run on (thread_count()); the result does not depend on it. The
# recipients go in chunks, so that the meter moves and an interrupt is seen
# between them too; without `block_size` a chunk is sized to take about a
# fifth of a second.
nn_serve <- function(index, rec, rec_pool, limit, weight = NULL, k = 1L, ties = "first",
                     draw = "uniform", u = NULL, threads = 1L, block_size = NULL,
                     meter = function(done) invisible(), mass = NULL) {
  rec <- as.integer(rec)
  rec_pool <- as.integer(rec_pool)
  limit <- as.double(limit)
  drawn <- k > 1L || ties == "random"
  if (drawn) {
    if (is.null(u)) stop("nn_serve: draws need two uniforms per recipient")
    u <- matrix(as.double(u), 2L)
  }
  .Call(C_search_reset$address, index$ptr, limit, if (!is.null(weight)) as.double(weight),
        if (!is.null(mass) && drawn) as.double(mass))
  n <- length(rec)
  donor <- integer(n)
  # Without limits, served in the order that walks the trees' memory in
  # sequence; the donors go back to the recipients' places at the end.
  o <- .Call(C_search_order$address, index$ptr, rec, rec_pool)
  if (!is.null(o)) {
    rec <- rec[o]
    rec_pool <- rec_pool[o]
    if (drawn) u <- u[, o, drop = FALSE]
  }
  k <- as.integer(k)
  rnd <- ties == "random"
  inv <- draw == "inverse"
  threads <- as.integer(threads)
  chunk <- if (is.null(block_size)) 1024 else block_size
  from <- 1
  while (from <= n) {
    to <- min(n, from + chunk - 1)
    t0 <- proc.time()[["elapsed"]]
    donor[from:to] <- .Call(C_search_serve$address, index$ptr, rec[from:to], rec_pool[from:to],
                            k, rnd, inv, if (drawn) u[, from:to], threads)
    if (is.null(block_size)) {
      took <- proc.time()[["elapsed"]] - t0
      chunk <- if (took < 0.05) min(chunk * 4, 2^16 * threads) else max(64, min(2^16 * threads, round(chunk * 0.2 / took)))
    }
    meter(to)
    from <- to + 1
  }
  if (!is.null(o)) donor[o] <- donor
  list(donor = donor, limit = .Call(C_search_limits$address, index$ptr))
}

# A progress bar that appears only when the run is still going after
# `.progress_after` seconds. Call with the number of recipients done; with
# NULL to close.
.progress_after <- 2
progress_meter <- function(total, show) {
  if (!show) return(function(done) invisible())
  start <- proc.time()[["elapsed"]]
  bar <- NULL
  function(done) {
    if (is.null(done)) {
      if (!is.null(bar)) close(bar)
      bar <<- NULL
      return(invisible())
    }
    if (is.null(bar)) {
      if (proc.time()[["elapsed"]] - start < .progress_after) return(invisible())
      bar <<- utils::txtProgressBar(0, total, style = 3)
    }
    utils::setTxtProgressBar(bar, done)
  }
}

nn_brute <- function(x, rec, rec_pool, pools, method, p, limit, block_size, meter, count = NULL) {
  lim <- limit
  lim[is.infinite(lim)] <- .dbl_max
  donor <- rep(NA_integer_, length(rec))
  used <- sort(unique(rec_pool))
  comp <- integer(length(pools))
  comp[used] <- pool_groups(pools[used], nrow(x))
  done <- 0
  serve <- function(i, d, pos) {
    # i: recipients (positions in rec, in serving order); d: ascending donor
    # rows; pos: per pool of these recipients, the positions of its donors
    # in d (NULL when every recipient takes from all of d).
    if (!length(d)) return()
    b <- nn_block_rows(length(d), length(i), block_size)
    nd <- length(d)
    for (from in seq(1L, length(i), by = b)) {
      ii <- i[from:min(from + b - 1L, length(i))]
      if (any(lim[d] > 0)) {
        dist <- .nat_dist(x[c(d, rec[ii]), , drop = FALSE], seq_len(nd) - 1L,
                          nd + seq_along(ii) - 1L, method, p, count = count)
        if (!is.null(pos)) {
          for (k in unique(rec_pool[ii])) {
            off <- rep(TRUE, nd)
            off[pos[[as.character(k)]]] <- FALSE
            dist[off, rec_pool[ii] == k] <- .dbl_max
          }
        }
        res <- .nat_match(dist, seq_along(ii) - 1L, lim[d])
        lim[d] <<- res$limit
        hit <- res$match > 0L
        donor[ii[hit]] <<- d[res$match[hit]]
      }
      done <<- done + length(ii)
      meter(done)
    }
  }
  # Recipients and pools grouped by component in one pass each (serving
  # order kept within a group), so the loop is linear in their number.
  rc <- comp[rec_pool]
  u <- unique(rc)
  groups <- function(x, key, levels) {
    f <- match(key, levels)
    split(x, structure(f, levels = as.character(seq_along(levels)), class = "factor"))
  }
  rec_by <- groups(seq_along(rec), rc, u)
  pool_by <- groups(used, comp[used], u)
  for (g in seq_along(u)) {
    ks <- pool_by[[g]]
    i <- rec_by[[g]]
    if (length(ks) == 1L || all(lim[unique(unlist(pools[ks]))] == .dbl_max)) {
      # One pool, or no limit that one pool could take from another.
      ii <- if (length(ks) == 1L) list(i) else groups(i, rec_pool[i], ks)
      for (m in seq_along(ks)) serve(ii[[m]], pools[[ks[m]]], NULL)
    } else {
      d <- sort(unique(unlist(pools[ks])))
      pos <- lapply(pools[ks], match, d)
      names(pos) <- ks
      serve(i, d, pos)
    }
  }
  lim[lim == .dbl_max] <- Inf
  list(donor = donor, limit = lim)
}

# Recipients per block: the requested number, or as many as keep the block
# near .block_cells distances; never more than fit 32-bit element offsets.
nn_block_rows <- function(nd, nr, block_size) {
  b <- if (is.null(block_size)) max(1, floor(.block_cells / nd)) else block_size
  as.integer(max(1, min(b, floor(.max_elements / nd), nr)))
}
