# Plain R versions of the four allocation heuristics with the tie rule of
# hotdeck_alloc(ties = "first"): wherever costs or penalties are equal, the
# first donor (row) and the first recipient (column) win, and in Vogel's
# method a row beats a column of equal penalty. Costs are finite or
# .Machine$double.xmax, as the method's cost matrices are. Each takes the
# cost matrix, capacities and demands and returns the allocation matrix.

first_state <- function(cost, cap, dem) {
  s <- new.env()
  s$cost <- cost
  s$alloc <- matrix(0L, nrow(cost), ncol(cost))
  s$cap <- as.integer(cap)
  s$dem <- as.integer(dem)
  s
}

first_allot <- function(s, r, c) {
  a <- min(s$cap[r], s$dem[c])
  s$alloc[r, c] <- a
  s$cap[r] <- s$cap[r] - a
  s$dem[c] <- s$dem[c] - a
}

# The first position of the smallest value; NA for none.
first_min <- function(v) if (length(v)) which(v == min(v))[1L] else NA_integer_

first_matmin <- function(cost, cap, dem) {
  s <- first_state(cost, cap, dem)
  while (any(s$cap > 0) && any(s$dem > 0)) {
    open <- which(outer(s$cap > 0, s$dem > 0, "&"), arr.ind = TRUE)
    open <- open[order(open[, 1L], open[, 2L]), , drop = FALSE]
    k <- first_min(s$cost[open])
    first_allot(s, open[k, 1L], open[k, 2L])
  }
  s$alloc
}

first_colmin <- function(cost, cap, dem) {
  s <- first_state(cost, cap, dem)
  for (c in seq_len(ncol(cost))) {
    while (s$dem[c] > 0 && any(s$cap > 0)) {
      rows <- which(s$cap > 0)
      first_allot(s, rows[first_min(s$cost[rows, c])], c)
    }
  }
  s$alloc
}

# Penalty of a line: its second-smallest open cost minus its smallest (0
# when the smallest occurs twice, DBL_MAX minus it when it is alone), and
# the first position of the smallest.
first_penalty <- function(v) {
  at <- first_min(v)
  second <- if (length(v) > 1L) min(v[-at]) else .Machine$double.xmax
  list(pen = second - v[at], at = at)
}

first_modvogel <- function(cost, cap, dem) {
  s <- first_state(cost, cap, dem)
  while (any(s$cap > 0) && any(s$dem > 0) && sum(s$cap > 0) >= 2 && sum(s$dem > 0) >= 2) {
    rows <- which(s$cap > 0)
    cols <- which(s$dem > 0)
    pen <- lapply(cols, function(c) first_penalty(s$cost[rows, c]))
    k <- which.max(vapply(pen, `[[`, 1, "pen"))
    first_allot(s, rows[pen[[k]]$at], cols[k])
  }
  # the last open line, served by its cheapest cells
  while (any(s$cap > 0) && any(s$dem > 0)) {
    rows <- which(s$cap > 0)
    cols <- which(s$dem > 0)
    if (length(cols) == 1L) first_allot(s, rows[first_min(s$cost[rows, cols])], cols)
    else first_allot(s, rows, cols[first_min(s$cost[rows, cols])])
  }
  s$alloc
}

first_vogel <- function(cost, cap, dem) {
  s <- first_state(cost, cap, dem)
  while (any(s$cap > 0) && any(s$dem > 0) && sum(s$cap > 0) >= 2 && sum(s$dem > 0) >= 2) {
    rows <- which(s$cap > 0)
    cols <- which(s$dem > 0)
    rp <- lapply(rows, function(r) first_penalty(s$cost[r, cols]))
    cp <- lapply(cols, function(c) first_penalty(s$cost[rows, c]))
    pr <- vapply(rp, `[[`, 1, "pen")
    pc <- vapply(cp, `[[`, 1, "pen")
    if (max(pr) >= max(pc)) {
      k <- which.max(pr)
      first_allot(s, rows[k], cols[rp[[k]]$at])
    } else {
      k <- which.max(pc)
      first_allot(s, rows[cp[[k]]$at], cols[k])
    }
  }
  while (any(s$cap > 0) && any(s$dem > 0)) {
    rows <- which(s$cap > 0)
    cols <- which(s$dem > 0)
    if (length(rows) == 1L) first_allot(s, rows, cols[first_min(s$cost[rows, cols])])
    else first_allot(s, rows[first_min(s$cost[rows, cols])], cols)
  }
  s$alloc
}
