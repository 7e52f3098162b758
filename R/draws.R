# Draws of the nearest-neighbour hot deck among its nearest donors, for
# `k > 1` and `ties = "random"`: nn_draw() and the draw of one recipient,
# draw_near().

# The nearest-neighbour hot deck with `k > 1` or `ties = "random"`, by brute
# force: the arguments of nn_match() and its result, and per recipient a
# draw among its k nearest available donors. Each class draws from its own
# stream, recipients in serving order; the distances are computed for
# chunks of a class's recipients, which changes nothing in the draws, so the
# result does not depend on `block_size`. Ties at the k-th place go to the
# donors that come first in the pool (`ties = "first"`) or to a random
# choice among them (`ties = "random"`).
nn_draw <- function(x, rec, rec_pool, pools, pool_class, method, p, limit, k, ties, draw, seed,
                    block_size = NULL, count = NULL) {
  donor <- rep(NA_integer_, length(rec))
  cls <- pool_class[rec_pool]
  if (!length(rec)) return(list(donor = donor, limit = limit))
  # `seed` a seed, or the streams of the classes (those of an imputation)
  streams <- if (is.list(seed)) seed else unit_seeds(seed, max(pool_class))
  by_class <- split(seq_along(rec), cls)
  with_rng(for (cl in names(by_class)) {
    use_stream(streams[[as.integer(cl)]])
    idx <- by_class[[cl]]
    nd_max <- max(1L, lengths(pools[unique(rec_pool[idx])]))
    b <- if (is.null(block_size)) max(1, floor(.block_cells / nd_max)) else block_size
    b <- as.integer(max(1, min(b, floor(.max_elements / nd_max), length(idx))))
    for (from in seq(1L, length(idx), by = b)) {
      chunk <- idx[from:min(from + b - 1L, length(idx))]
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
        ok <- which(dd < .dbl_max & limit[d] > 0)
        if (!length(ok)) next
        pick <- draw_near(dd, ok, k, ties, draw)
        limit[d[pick]] <- limit[d[pick]] - 1
        donor[chunk[i]] <- d[pick]
      }
    }
  })
  list(donor = donor, limit = limit)
}

# One donor among the k nearest of `ok` (positions with a usable distance
# `dd`), drawn uniformly or with weights 1 / distance; donors at distance 0,
# when there are some, share all the weight.
draw_near <- function(dd, ok, k, ties, draw) {
  v <- dd[ok]
  if (length(ok) > k) {
    dk <- sort(v, partial = k)[k]
    strict <- ok[v < dk]
    at <- ok[v == dk]
    need <- k - length(strict)
    ok <- c(strict, if (ties == "first" || length(at) == need) at[seq_len(need)] else at[sample.int(length(at), need)])
  }
  if (length(ok) == 1L) return(ok)
  if (draw == "uniform" || k == 1L) return(ok[sample.int(length(ok), 1L)])
  w <- 1 / dd[ok]
  if (any(is.infinite(w))) w <- as.double(is.infinite(w))
  ok[sample.int(length(ok), 1L, prob = w)]
}
