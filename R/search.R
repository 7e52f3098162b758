# Nearest available donor per recipient, over donor pools: nn_match().
#
# Every path gives the same donors and consumes the same limits. "brute"
# drives the native distance and matching entries on blocks of recipients.
# The others use the search library (ZelbrantSearch), which splits donors
# into groups and prunes those that a bound proves strictly farther: "tree"
# builds a kd-tree of every group, "scan" scans every group in tiles, and
# "auto" scans the small or rarely asked groups and builds trees of the rest.

# Serves the recipients `rec` (rows of `x`, in serving order), each from the
# donors of its pool `pools[[rec_pool[i]]]` (ascending rows of `x`), under
# the global per-row limits `limit` (Inf for none). Every recipient takes,
# among its pool's donors with a limit above 0, the one at the smallest
# distance below DBL_MAX, ties to the first in the pool; its limit drops by
# one. Returns list(donor = row per recipient or NA, limit = limits left).
# `count`: the counts of the columns of `x` (see .nat_dist()), NULL for 1.
# `progress`: a bar for runs that take more than two seconds, only ever in
# an interactive session.
nn_match <- function(x, rec, rec_pool, pools, method, p = 1, limit,
                     search = c("auto", "brute", "tree", "scan"), block_size = NULL,
                     progress = interactive(), count = NULL) {
  search <- match.arg(search)
  # the search does not know counted columns (nominal variables) yet
  if (!is.null(count) && any(count != 1L)) search <- "brute"
  limit <- as.double(limit)
  if (!length(rec)) return(list(donor = integer(), limit = limit))
  if (!is.double(x)) storage.mode(x) <- "double"
  meter <- progress_meter(length(rec), isTRUE(progress) && interactive())
  on.exit(meter(NULL))
  if (search == "brute") {
    nn_brute(x, rec, rec_pool, pools, method, p, limit, block_size, meter, count)
  } else {
    scan_max <- switch(search, auto = .scan_max, tree = c(-1, 0), scan = c(Inf, Inf))
    nn_tree(x, rec, rec_pool, pools, method, p, limit, block_size, meter, scan_max)
  }
}

# A donor group asked by at most this many recipients (more for large
# groups, see search.h), or with at most this many pairs of a member and a
# recipient, is scanned in tiles, not built into a tree: below either,
# building (or, in ten dimensions, walking) a tree costs more than the scans
# it saves.
.scan_max <- c(recipients = 32, pairs = 2^20)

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

# The compiled search, fed chunks of recipients so that the meter moves and
# an interrupt is seen between them too. Without `block_size` a chunk is
# sized to take about a fifth of a second.
#
# Its routines are called through their registered addresses: the symbols
# belong to the package's second library, and R CMD check would take a
# symbol of another library for a call into another package.
nn_tree <- function(x, rec, rec_pool, pools, method, p, limit, block_size, meter, scan_max) {
  pools <- lapply(pools, as.integer)
  rec <- as.integer(rec)
  rec_pool <- as.integer(rec_pool)
  s <- .Call(C_search_new$address, x, pools, as.double(tabulate(rec_pool, length(pools))),
             match(method, .distance_methods) - 1L, as.double(p), limit, as.double(scan_max))
  on.exit(.Call(C_search_free$address, s), add = TRUE)
  n <- length(rec)
  donor <- integer(n)
  # Without limits, served in the order that walks the trees' memory in
  # sequence; the donors go back to the recipients' places at the end.
  o <- .Call(C_search_order$address, s, rec, rec_pool)
  if (!is.null(o)) {
    rec <- rec[o]
    rec_pool <- rec_pool[o]
  }
  chunk <- if (is.null(block_size)) 1024 else block_size
  from <- 1
  while (from <= n) {
    to <- min(n, from + chunk - 1)
    t0 <- proc.time()[["elapsed"]]
    donor[from:to] <- .Call(C_search_serve$address, s, rec[from:to], rec_pool[from:to])
    if (is.null(block_size)) {
      took <- proc.time()[["elapsed"]] - t0
      chunk <- if (took < 0.05) min(chunk * 4, 2^16) else max(64, min(2^16, round(chunk * 0.2 / took)))
    }
    meter(to)
    from <- to + 1
  }
  if (!is.null(o)) donor[o] <- donor
  list(donor = donor, limit = .Call(C_search_limits$address, s))
}

# Recipients per block: the requested number, or as many as keep the block
# near .block_cells distances; never more than fit 32-bit element offsets.
nn_block_rows <- function(nd, nr, block_size) {
  b <- if (is.null(block_size)) max(1, floor(.block_cells / nd)) else block_size
  as.integer(max(1, min(b, floor(.max_elements / nd), nr)))
}
