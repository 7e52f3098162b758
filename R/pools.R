# The donor pools of the donor hot decks: per class and missing pattern, the
# rows that may serve its recipients (donor_pools(), or pool_layout() and
# build_pools() a part at a time), and the groups of pools that share donors
# (pool_groups()).

# Donor pools, one per (class, missing pattern) pair of the recipients:
# `miss` is the n x v missing-cell matrix of the imputed variables, `class`
# the class (1..K) of each row. "pattern" takes as donors the rows of the
# class observed in every variable that the pattern misses, "complete" the
# rows of the class complete in all. Returns the recipients (ascending), the
# pool of each, the donor rows of each pool (ascending), the class of each
# pool and the variables its recipients miss. Pools are numbered by class,
# then by pattern. Rows are grouped by class once and patterns keyed as
# integers, so a pool costs the rows of its class, never all rows.
donor_pools <- function(miss, class, donors = "pattern") {
  lay <- pool_layout(miss, class, match.arg(donors, .donor_sets))
  lay$pools <- build_pools(lay)
  lay[c("recipients", "rec_pool", "pools", "pool_class", "pool_miss")]
}

# Everything about the pools but their donor rows: those build_pools() makes,
# for all pools or for the chosen ones `j` (ascending), so that a caller can
# build them a part at a time.
pool_layout <- function(miss, class, donors) {
  n <- nrow(miss)
  pid <- pattern_ids(miss)
  pat <- miss[first_rows(pid), , drop = FALSE]
  gap <- rowSums(pat) > 0
  recipients <- which(gap[pid])
  nk <- if (n) max(class) else 0L
  rc <- class[recipients]
  rp <- pid[recipients]
  o <- if (nk == 1L) order(rp, method = "radix") else order(rc, rp, method = "radix")
  ro <- rc[o]
  po <- rp[o]
  new <- rep(TRUE, length(o))
  if (length(o) > 1L) new[-1L] <- ro[-1L] != ro[-length(o)] | po[-1L] != po[-length(o)]
  rec_pool <- integer(length(recipients))
  rec_pool[o] <- cumsum(new)
  first <- o[new]
  list(recipients = recipients, rec_pool = rec_pool, pool_class = rc[first],
       pool_miss = pat[rp[first], , drop = FALSE], pool_pat = rp[first], donors = donors,
       pid = pid, pat = pat, gap = gap, class = class, nk = nk)
}

build_pools <- function(lay, j = seq_along(lay$pool_class)) {
  if (!length(j)) return(list())
  # with one variable, the rows observed in it are the complete rows
  if (lay$donors == "complete" || ncol(lay$pat) == 1L) {
    return(complete_pools(which(!lay$gap[lay$pid]), lay$class, lay$nk)[lay$pool_class[j]])
  }
  pattern_pools(lay$pid, lay$pat, lay$class, lay$nk, lay$pool_class[j], lay$pool_pat[j])
}

# One integer per row, equal for rows with the same missing pattern, numbered
# by first appearance. Each variable doubles the key. Up to 16 variables the
# keys index a table directly, which numbers them without hashing; up to 30
# they are integers, beyond doubles, renumbered before they outgrow the
# doubles' exact integers.
pattern_ids <- function(miss) {
  v <- ncol(miss)
  n <- nrow(miss)
  if (v <= 30L) {
    id <- integer(n)
    if (v > 16L) {
      for (k in seq_len(v)) id <- 2L * id + miss[, k]
      return(match(id, unique(id)))
    }
    # keys from 1, the bits added where they are set: one pass over the
    # matrix, then the cost of the missing cells
    id <- rep.int(1L, n)
    w <- which(miss)
    cut <- findInterval(as.double(n) * (0:v), w)
    for (k in seq_len(v)) {
      if (cut[k + 1L] == cut[k]) next
      r <- w[(cut[k] + 1L):cut[k + 1L]] - (k - 1L) * n
      id[r] <- id[r] + bitwShiftL(1L, v - k)
    }
    if (n) {
      # the first row of each key, by writing the rows last to first: the
      # rows with a missing cell, then the first complete row
      r <- which(id > 1L)
      first <- integer(bitwShiftL(1L, v))
      first[rev(id[r])] <- rev(r)
      first[1L] <- if (length(r) < n) which.min(id) else 0L
      k <- which(first > 0L)
      k <- k[order(first[k])]
      code <- integer(bitwShiftL(1L, v))
      code[k] <- seq_along(k)
      return(code[id])
    }
    return(integer())
  }
  id <- rep(0, n)
  top <- 1
  for (k in seq_len(v)) {
    if (top > 2^51) {
      id <- match(id, unique(id)) - 1
      top <- max(id) + 1
    }
    id <- 2 * id + miss[, k]
    top <- 2 * top
  }
  match(id, unique(id))
}

# The first row of each of the ids 1..max(id) numbered by first appearance.
first_rows <- function(id) {
  if (!length(id)) return(integer())
  first <- integer(max(id))
  first[rev(id)] <- length(id):1
  first
}

# The complete rows of each class 1..nk, ascending.
complete_pools <- function(rows, class, nk) {
  if (nk == 1L) return(list(rows))
  f <- structure(class[rows], levels = as.character(seq_len(nk)), class = "factor")
  unname(split(rows, f))
}

# Pools that keep, of the rows of their class, those whose pattern shares no
# missing variable with the pool's. The rows are sorted by class once. A
# large class filters its rows once per pool through a table of its own
# patterns; the pools of small classes are done many at a time, a bounded
# chunk of candidate rows per step.
pattern_pools <- function(pid, pat, class, nk, pool_class, pool_pat,
                          large = 256L, chunk = 2^22, table_max = 2^22) {
  co <- if (nk == 1L) seq_along(class) else order(class, method = "radix")
  pidc <- pid[co]
  size <- tabulate(class, nk)
  start <- cumsum(size) - size
  len <- size[pool_class]
  disjoint <- function(a, b) tcrossprod(pat[a, , drop = FALSE] + 0, pat[b, , drop = FALSE] + 0) == 0
  out <- vector("list", length(pool_class))

  # pools are numbered by class, so those of one class are contiguous
  big <- which(len >= large)
  cut <- c(0L, which(diff(pool_class[big]) != 0L), length(big))
  for (g in seq_len(if (length(big)) length(cut) - 1L else 0L)) {
    j <- big[(cut[g] + 1L):cut[g + 1L]]
    pos <- start[pool_class[j[1L]]] + seq_len(len[j[1L]])
    rows <- co[pos]
    p <- pidc[pos]
    # the table of all patterns when it is no longer than the class, which
    # spares hashing the class's patterns
    if (nrow(pat) <= length(p)) {
      ok <- disjoint(seq_len(nrow(pat)), pool_pat[j])
    } else {
      u <- unique(p)
      p <- match(p, u)
      ok <- disjoint(u, pool_pat[j])
    }
    for (i in seq_along(j)) out[[j[i]]] <- rows[ok[p, i]]
  }

  small <- which(len < large)
  if (!length(small)) return(out)
  # Row patterns against pool patterns: a table when that is small, else
  # tested per candidate, variable by variable.
  up <- unique(pool_pat[small])
  np <- nrow(pat)
  table <- as.double(np) * length(up) <= table_max
  if (table) {
    ok <- disjoint(seq_len(np), up)
    off <- (match(pool_pat, up) - 1L) * np
  }
  end <- cumsum(as.double(len[small]))
  from <- 1L
  while (from <= length(small)) {
    to <- max(from, findInterval(end[from] + chunk, end))
    j <- small[from:to]
    pos <- sequence(len[j], from = start[pool_class[j]] + 1L)
    keep <- if (table) {
      ok[pidc[pos] + rep.int(off[j], len[j])]
    } else {
      pr <- pidc[pos]
      pp <- rep.int(pool_pat[j], len[j])
      clash <- logical(length(pos))
      for (k in seq_len(ncol(pat))) clash <- clash | pat[pr, k] & pat[pp, k]
      !clash
    }
    f <- structure(rep.int(seq_along(j), len[j])[keep], levels = as.character(j), class = "factor")
    out[j] <- split(co[pos[keep]], f)
    from <- to + 1L
  }
  out
}

# Recipients and donors grouped by class, each group in the order given.
by_class <- function(rows, class) split(rows, factor(class[rows], levels = unique(class)))

# Integer codes 1 ... n as a factor, for split(), without hashing them.
int_factor <- function(x, n) structure(x, levels = as.character(seq_len(n)), class = "factor")

# Pools that share a donor form one group: a donor's limit counts across
# them, so their recipients must be served in one common order. Only the
# rows that `shared` marks count (every row when NULL), so that donors
# without a limit join nothing. Returns the group (a pool number) of each
# pool; a pool that shares nothing is a group of its own.
pool_groups <- function(pools, n, shared = NULL) {
  parent <- seq_along(pools)
  root <- function(k) {
    while (parent[k] != k) k <- parent[k]
    k
  }
  owner <- integer(n)
  for (k in seq_along(pools)) {
    d <- pools[[k]]
    if (!is.null(shared)) d <- d[shared[d]]
    if (!length(d)) next
    for (j in unique(owner[d][owner[d] > 0L])) {
      r <- root(j)
      if (r != k) parent[r] <- k
    }
    owner[d] <- k
  }
  vapply(seq_along(pools), root, integer(1))
}
