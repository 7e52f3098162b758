# Draws of the nearest-neighbour hot deck among its nearest donors, for
# `k > 1` and `ties = "random"`: the rule of one draw (nn_draw_rule()), the
# brute-force path that applies it to every recipient in turn (nn_draw()),
# and the uniforms that each part draws with (nn_keys(), nn_uniforms()). The
# compiled search applies the same rule (draw_row() in
# src/search/search.cpp) and must give the same donors.

# The brute-force path of nn_match() for draws and weights: per recipient
# in serving order, the distances to its pool's donors that still have
# uses left (limit above 0, weight above 0) and lie below DBL_MAX, and a
# donor by nn_draw_rule() from the uniforms `u[, i]`; its limit drops by
# one. Distances are computed for chunks of recipients, which changes
# nothing in the draws.
nn_draw <- function(x, rec, rec_pool, pools, method, p, limit, k, ties, draw, u, weight = NULL,
                    block_size = NULL, count = NULL, mass = NULL) {
  donor <- rep(NA_integer_, length(rec))
  if (!length(rec)) return(list(donor = donor, limit = limit))
  w <- if (is.null(weight)) rep(1, nrow(x)) else as.double(weight)
  if (is.null(u)) u <- matrix(0, 2L, length(rec))
  nd_max <- max(1L, lengths(pools[unique(rec_pool)]))
  b <- if (is.null(block_size)) max(1, floor(.block_cells / nd_max)) else block_size
  b <- as.integer(max(1, min(b, floor(.max_elements / nd_max), length(rec))))
  for (from in seq(1L, length(rec), by = b)) {
    chunk <- from:min(from + b - 1L, length(rec))
    dist <- list()
    col <- integer(length(chunk))
    for (q in unique(rec_pool[chunk])) {
      at <- which(rec_pool[chunk] == q)
      d <- pools[[q]]
      if (!length(d)) next
      xs <- x[c(d, rec[chunk[at]]), , drop = FALSE]
      dist[[as.character(q)]] <- .nat_dist(xs, seq_along(d) - 1L, length(d) + seq_along(at) - 1L, method, p,
                                           count = count)
      col[at] <- seq_along(at)
    }
    for (i in seq_along(chunk)) {
      q <- rec_pool[chunk[i]]
      d <- pools[[q]]
      if (!length(d)) next
      dd <- dist[[as.character(q)]][, col[i]]
      ok <- which(dd < .dbl_max & limit[d] > 0 & w[d] > 0)
      if (!length(ok)) next
      r <- nn_draw_rule(dd[ok], d[ok], w[d[ok]], k, ties, draw, u[, chunk[i]],
                        if (!is.null(mass)) mass[d[ok]])
      limit[r] <- limit[r] - 1
      donor[chunk[i]] <- r
    }
  }
  list(donor = donor, limit = limit)
}

# One draw among the nearest candidates: `dist`, `rows` and `w` (whole
# copies, at least 1) per candidate, `u` two uniforms. T is the block of
# candidates at the k-th distance dT (the largest, when all of them hold
# fewer than k copies), S the nearer ones: the k nearest copies are S and
# `need` = k - |S| copies of T, the first `need` in row order
# (`ties = "first"`) or any `need` drawn (`"random"`). Each row of S weighs
# its copies times f(its distance), the block `need` times f(dT), with f = 1
# (`draw = "uniform"`) or 1 / distance (`"inverse"`; where some 1 / distance
# is infinite, those candidates alone weigh, by copies). Over the rows of S
# in row order, then the block, the first whose running sum of weights
# exceeds u[1] times their total is chosen (the last of positive weight if
# rounding leaves none); in the block, copy floor(u[2] x c) in row order of
# its c candidate copies (`need`, or all of T). u[1] is read only when S is
# not empty, and nothing when k = 1 and ties go first: that is the lowest
# row at the smallest distance. The sums are taken one term at a time, as
# the compiled rule takes them.
#
# With survey weights (`mass`, per candidate) a copy weighs its mass instead
# of 1: a row of S weighs copies x mass x f; the block its share of the mass
# of T (need / |T| of it under random ties; under first ties the mass of
# the first `need` copies, a row cut by the need-th copy counting for the
# copies it gives); in the block, the row whose running mass in row order
# first exceeds u[2] times the block's.
nn_draw_rule <- function(dist, rows, w, k, ties, draw, u, mass = NULL) {
  o <- order(dist)
  cum <- cumsum(w[o])
  full <- cum[length(cum)] >= k
  dT <- dist[o][if (full) which(cum >= k)[1L] else length(o)]
  s <- which(dist < dT)
  t <- which(dist == dT)
  wS <- sum(w[s])
  wT <- sum(w[t])
  need <- if (full) k - wS else wT
  slots <- if (ties == "random") wT else need
  block <- function() {
    j <- min(floor(u[2L] * slots), slots - 1)
    o <- t[order(rows[t])]
    o[which(cumsum(w[o]) > j)[1L]]
  }
  wblock <- need
  if (!is.null(mass)) {
    cm <- w * mass
    o <- t[order(rows[t])]
    mT <- 0
    for (x in cm[o]) mT <- mT + x
    by_mass <- function(tt) {
      at <- which(cumsum(cm[o]) > tt)[1L]
      o[if (is.na(at)) length(o) else at]
    }
    if (ties == "random" || need >= wT) {
      wblock <- if (need >= wT) mT else need * (mT / wT)
      block <- function() by_mass(u[2L] * mT)
    } else {
      cut <- which(cumsum(w[o]) > need - 1)[1L]
      mb <- sum(cm[o[seq_len(cut - 1L)]])
      wblock <- mb + (need - sum(w[o[seq_len(cut - 1L)]])) * mass[o[cut]]
      block <- function() {
        tt <- u[2L] * wblock
        if (tt >= mb) o[cut] else by_mass(tt)
      }
    }
    w <- cm
  }
  if (!length(s)) return(rows[block()])
  s <- s[order(rows[s])]
  zero <- draw == "inverse" && (1 / dT > .dbl_max || any(1 / dist[s] > .dbl_max))
  f <- function(copies, d) {
    if (draw != "inverse") return(copies)
    inv <- 1 / d
    if (zero) return(ifelse(inv > .dbl_max, copies, 0))
    copies * inv
  }
  ws <- f(w[s], dist[s])
  wb <- f(wblock, dT)
  total <- 0
  for (x in ws) total <- total + x
  total <- total + wb
  at <- u[1L] * total
  run <- 0
  last <- NA_integer_
  for (i in seq_along(s)) {
    if (!(ws[i] > 0)) next
    run <- run + ws[i]
    last <- i
    if (at < run) return(rows[s[i]])
  }
  if (!(wb > 0) && !is.na(last)) return(rows[s[last]])
  rows[block()]
}

# The streams of the near-donor draws of the classes (`class` one per row,
# `by` the class columns of `data`) for imputations 1 .. m: class k of
# imputation j in row (j - 1) * K + k.
nn_keys <- function(seed, data, by, class, m = 1L) {
  cols <- lapply(by, get_column, data = data)
  stream_keys(seed, class_hashes(cols, if (length(by)) class), tag = "near", m = m)
}

# Two uniforms per part (a 2 x n matrix) for the draws of imputation j:
# `recipients` the parts' rows in layout order (the parts of a row
# together), `po` the parts wanted, in serving order. A part's uniforms are
# draws 2t and 2t + 1 (t its place among its row's parts) of the item that
# is its row's place among the rows of its class, in its class's stream:
# they depend on nothing but the seed, the class, the imputation and the
# row, not on other classes, blocks, threads or workers.
nn_uniforms <- function(keys, j, class, recipients, po) {
  n <- length(po)
  if (!n) return(matrix(0, 2L, 0L))
  t <- sequence(rle(recipients)$lengths) - 1L
  r <- recipients[po]
  k <- max(class)
  key <- keys[(j - 1L) * k + class[r], , drop = FALSE]
  item <- class_positions(class)[r]
  at <- rep(seq_len(n), each = 2L)
  u <- stream_uniforms(key[at, , drop = FALSE], item[at], draw = 2 * t[po][at] + rep(0:1, n))
  matrix(u, 2L)
}
