# Plain R versions of the four allocation heuristics, step by step, as the
# reference for c_VAM, c_modifVAM, c_matmin and c_colmin.  Self-contained:
# each ref_*() takes the cost matrix (donors in rows, recipients in columns),
# the row capacities, the column demands and the incoming allocation matrix,
# and returns list(alloc, row_cap, col_dem).
#
# Every search is a running minimum that starts at the largest double and
# accepts ties, so a NaN or +Inf cost never passes; a line that must be
# served without any other cost left ends the call, and a NaN or +Inf cell
# is never allocated.

ref_dbl_max <- .Machine$double.xmax

# `x <= y` where a NaN on either side is simply FALSE, as in C.
ref_le <- function(x, y) !is.na(x) && !is.na(y) && x <= y
ref_ge <- function(x, y) !is.na(x) && !is.na(y) && x >= y

# The arguments and the four counters, in an environment the steps update.
ref_state <- function(cost, row_cap, col_dem, alloc) {
  s <- new.env()
  s$cost <- cost
  s$alloc <- matrix(as.integer(alloc), nrow(cost), ncol(cost))
  s$row_cap <- as.integer(row_cap)
  s$col_dem <- as.integer(col_dem)
  s$closed_rows <- sum(s$row_cap == 0)
  s$closed_cols <- sum(s$col_dem == 0)
  s$supply <- sum(as.numeric(s$row_cap))
  s$demand <- sum(as.numeric(s$col_dem))
  s
}

ref_result <- function(s) list(alloc = s$alloc, row_cap = s$row_cap, col_dem = s$col_dem)

# Allocate at (r, c); returns "both", "row" or "col", the lines that closed.
ref_allot <- function(s, r, c) {
  cap <- s$row_cap[r]
  dem <- s$col_dem[c]
  a <- min(cap, dem)
  s$alloc[r, c] <- a
  s$supply <- s$supply - a
  s$demand <- s$demand - a
  if (cap == dem) {
    s$row_cap[r] <- 0L
    s$col_dem[c] <- 0L
    s$closed_rows <- s$closed_rows + 1
    s$closed_cols <- s$closed_cols + 1
    "both"
  } else if (cap > dem) {
    s$col_dem[c] <- 0L
    s$row_cap[r] <- cap - a
    s$closed_cols <- s$closed_cols + 1
    "col"
  } else {
    s$row_cap[r] <- 0L
    s$col_dem[c] <- dem - a
    s$closed_rows <- s$closed_rows + 1
    "row"
  }
}

# Cheapest open row of column c, the last of equal costs; 0 when none.
ref_cheapest_in_col <- function(s, c) {
  best <- ref_dbl_max
  at <- 0L
  for (r in seq_len(nrow(s$cost))) {
    if (s$row_cap[r] != 0 && ref_le(s$cost[r, c], best)) {
      best <- s$cost[r, c]
      at <- r
    }
  }
  at
}

ref_cheapest_in_row <- function(s, r) {
  best <- ref_dbl_max
  at <- 0L
  for (c in seq_len(ncol(s$cost))) {
    if (s$col_dem[c] != 0 && ref_le(s$cost[r, c], best)) {
      best <- s$cost[r, c]
      at <- c
    }
  }
  at
}

# The single open row and column, unless their cost is NaN or +Inf.
ref_last_cell <- function(s) {
  r <- which(s$row_cap != 0)[1]
  c <- which(s$col_dem != 0)[1]
  if (!is.na(r) && !is.na(c) && ref_le(s$cost[r, c], ref_dbl_max)) ref_allot(s, r, c)
}

# Smallest, its position and second smallest of one line, updated by u at i.
ref_take <- function(w, u, i) {
  if (ref_le(u, w[1])) {
    w[2] <- w[1]
    w[1] <- u
    w[3] <- i
  } else if (ref_le(u, w[2])) {
    w[2] <- u
  }
  w
}

ref_vam <- function(cost, row_cap, col_dem, alloc) {
  s <- ref_state(cost, row_cap, col_dem, alloc)
  nr <- nrow(cost)
  nc <- ncol(cost)
  if (s$supply != s$demand) return(ref_result(s))
  while (s$supply != 0 && s$demand != 0 && s$closed_rows < nr - 1 && s$closed_cols < nc - 1) {
    # rows[, t] and cols[, o] hold smallest, second smallest, position
    rows <- matrix(c(ref_dbl_max, ref_dbl_max, 0), 3, nr)
    cols <- matrix(c(ref_dbl_max, ref_dbl_max, 0), 3, nc)
    for (o in which(s$col_dem != 0)) {
      for (t in which(s$row_cap != 0)) {
        u <- cost[t, o]
        rows[, t] <- ref_take(rows[, t], u, o)
        cols[, o] <- ref_take(cols[, o], u, t)
      }
    }
    best <- 0
    cr <- cc <- 0
    for (o in which(s$col_dem != 0)) {
      pen <- cols[2, o] - cols[1, o]
      if (ref_ge(pen, best)) {
        best <- pen
        cr <- cols[3, o]
        cc <- o
      }
    }
    for (t in which(s$row_cap != 0)) {
      pen <- rows[2, t] - rows[1, t]
      if (ref_ge(pen, best)) {
        best <- pen
        cr <- t
        cc <- rows[3, t]
      }
    }
    if (cr == 0 || cc == 0) return(ref_result(s))
    ref_allot(s, cr, cc)
  }
  if (s$closed_cols == nc - 1 && s$closed_rows == nr - 1) {
    ref_last_cell(s)
  } else if (s$closed_rows == nr - 1) {
    r <- which(s$row_cap != 0)[1]
    while (!is.na(r) && s$row_cap[r] != 0 && s$closed_cols < nc) {
      c <- ref_cheapest_in_row(s, r)
      if (c == 0) break
      ref_allot(s, r, c)
    }
  } else {
    c <- which(s$col_dem != 0)[1]
    while (!is.na(c) && s$col_dem[c] != 0 && s$closed_rows < nr) {
      r <- ref_cheapest_in_col(s, c)
      if (r == 0) break
      ref_allot(s, r, c)
    }
  }
  ref_result(s)
}

ref_modifvam <- function(cost, row_cap, col_dem, alloc) {
  s <- ref_state(cost, row_cap, col_dem, alloc)
  nr <- nrow(cost)
  nc <- ncol(cost)
  while (s$supply != 0 && s$demand != 0 && s$closed_rows < nr - 1 && s$closed_cols < nc - 1) {
    cols <- matrix(c(ref_dbl_max, ref_dbl_max, 0), 3, nc)
    for (c in which(s$col_dem != 0)) {
      for (r in which(s$row_cap != 0)) cols[, c] <- ref_take(cols[, c], cost[r, c], r)
    }
    best <- -ref_dbl_max
    cc <- 0
    for (c in which(s$col_dem != 0)) {
      pen <- cols[2, c] - cols[1, c]
      if (ref_ge(pen, best)) {
        best <- pen
        cc <- c
      }
    }
    if (cc == 0 || cols[3, cc] == 0) return(ref_result(s))
    ref_allot(s, cols[3, cc], cc)
  }
  if (s$supply == 0 || s$demand == 0) return(ref_result(s))
  if (s$closed_cols == nc - 1) {
    c <- which(s$col_dem != 0)[1]
    if (s$closed_rows == nr - 1) {
      ref_last_cell(s)
    } else {
      while (s$supply != 0 && s$demand != 0 && s$closed_rows < nr && s$closed_cols < nc) {
        r <- ref_cheapest_in_col(s, c)
        if (r == 0) break
        ref_allot(s, r, c)
      }
    }
  } else {
    r <- which(s$row_cap != 0)[1]
    while (!is.na(r) && s$supply != 0 && s$demand != 0 && s$closed_rows < nr &&
           s$closed_cols < nc) {
      c <- ref_cheapest_in_row(s, r)
      if (c == 0) break
      ref_allot(s, r, c)
    }
  }
  ref_result(s)
}

ref_matmin <- function(cost, row_cap, col_dem, alloc) {
  s <- ref_state(cost, row_cap, col_dem, alloc)
  nr <- nrow(cost)
  nc <- ncol(cost)
  while (s$supply != 0 && s$demand != 0 && s$closed_cols < nc && s$closed_rows < nr) {
    best <- ref_dbl_max
    br <- bc <- 0
    for (r in which(s$row_cap != 0)) {
      for (c in which(s$col_dem != 0)) {
        if (ref_le(cost[r, c], best)) {
          best <- cost[r, c]
          br <- r
          bc <- c
        }
      }
    }
    if (br == 0) break
    ref_allot(s, br, bc)
  }
  ref_result(s)
}

ref_colmin <- function(cost, row_cap, col_dem, alloc) {
  s <- ref_state(cost, row_cap, col_dem, alloc)
  nr <- nrow(cost)
  nc <- ncol(cost)
  j <- 1
  while (s$closed_cols < nc && j <= nc && s$closed_rows < nr) {
    if (s$col_dem[j] == 0) {
      j <- j + 1
      next
    }
    r <- ref_cheapest_in_col(s, j)
    if (r == 0) break
    if (ref_allot(s, r, j) != "row") j <- j + 1
  }
  ref_result(s)
}
