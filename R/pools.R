# The donor pools of the donor hot decks: per class and part, the rows that
# may serve its recipients (donor_pools(), or pool_layout() and
# build_pools() a part at a time), and the groups of pools that share donors
# (pool_groups()).
#
# A part is the set of a recipient's missing cells that one donor gives.
# With `donors = "pattern"` a recipient whose missing variables some row of
# its class has all observed is one part, its whole pattern; otherwise its
# parts are decided once per class and pattern from the patterns present in
# the class (parts_c() in src/search/pools.cpp): the largest set of the
# remaining variables that one row of the class observes, then the next,
# and a last part, with an empty pool, of the variables no row of the class
# observes. `"variable"` makes each missing variable a part of its own,
# `"complete"` keeps the whole pattern, served by the complete rows.

.donor_sets <- c("pattern", "complete", "variable")

# Donor pools, one per class and fill set (the variables that a part
# fills): `miss` is the n x v missing-cell matrix of the imputed variables,
# `class` the class (1..K) of each row. Returns the parts (their rows in
# `recipients`, ascending, the parts of a row together and in their order),
# the pool of each part, the donor rows of each pool (ascending), the class
# of each pool and the variables its parts fill. A pool's donors are the
# rows of its class observed in every variable it fills ("pattern",
# "variable"), or complete in all ("complete"). Pools are numbered by class,
# then by fill set. Rows are grouped by class once and patterns keyed as
# integers, so a pool costs the rows of its class, never all rows.
donor_pools <- function(miss, class, donors = "pattern") {
  lay <- pool_layout(miss, class, match.arg(donors, .donor_sets))
  lay$pools <- build_pools(lay)
  lay[c("recipients", "rec_pool", "pools", "pool_class", "pool_miss")]
}

# Everything about the pools but their donor rows: those build_pools() makes,
# for all pools or for the chosen ones `j` (ascending), so that a caller can
# build them a part at a time. `fill` holds the distinct fill sets, the row
# patterns first, and `pool_pat` the fill set of each pool.
pool_layout <- function(miss, class, donors) {
  n <- nrow(miss)
  pid <- pattern_ids(miss)
  pat <- miss[first_rows(pid), , drop = FALSE]
  gap <- rowSums(pat) > 0
  nk <- if (n) max(class) else 0L
  pairs <- class_patterns(pid, class, nk)
  parts <- pattern_parts(pat, gap, pairs, donors)
  # the parts of each recipient row, its rows ascending
  rows <- which(gap[pid])
  k <- parts$n[pairs$pair[rows]]
  recipients <- rep.int(rows, k)
  fid <- parts$fill_id[sequence(k, from = parts$start[pairs$pair[rows]] + 1L)]
  rc <- class[recipients]
  o <- if (nk == 1L) order(fid, method = "radix") else order(rc, fid, method = "radix")
  ro <- rc[o]
  fo <- fid[o]
  new <- rep(TRUE, length(o))
  if (length(o) > 1L) new[-1L] <- ro[-1L] != ro[-length(o)] | fo[-1L] != fo[-length(o)]
  rec_pool <- integer(length(recipients))
  rec_pool[o] <- cumsum(new)
  first <- o[new]
  list(recipients = recipients, rec_pool = rec_pool, pool_class = rc[first],
       pool_miss = parts$fill[fid[first], , drop = FALSE], pool_pat = fid[first], donors = donors,
       pid = pid, pat = pat, fill = parts$fill, gap = gap, class = class, nk = nk)
}

# The layout `lay` as its donors see it when only the rows that `ok` marks
# may donate (survey weights above 0): every other row takes a pattern of
# its own that misses every variable, so that it fits no pool, in the
# search, the random draws and build_pools() alike. Its parts stay those
# of its own pattern in `lay`, which the recipients and the record read.
donor_view <- function(lay, ok) {
  if (is.null(ok) || all(ok)) return(lay)
  np <- nrow(lay$pat)
  lay$pid[!ok] <- np + 1L
  lay$pat <- rbind(lay$pat, rep(TRUE, ncol(lay$pat)))
  lay$gap <- c(lay$gap, TRUE)
  lay
}

# Which pools have no donor, without building them. The fill set of a pool
# is observed whole by some row of its class (a pattern, or the part that
# one row gave) or holds only variables that no row of the class observes
# (the last part), so a pool is empty when one of its variables goes
# unobserved in its class; with complete-row donors, when its class has no
# complete row.
empty_pools <- function(lay) {
  if (!length(lay$pool_class)) return(logical())
  pairs <- class_patterns(lay$pid, lay$class, lay$nk)
  if (lay$donors == "complete") {
    has <- logical(lay$nk)
    has[pairs$class[!lay$gap[pairs$pid]]] <- TRUE
    return(!has[lay$pool_class])
  }
  seen <- rowsum((!lay$pat[pairs$pid, , drop = FALSE]) + 0, pairs$class) > 0
  unname(rowSums(lay$pool_miss & !seen[lay$pool_class, , drop = FALSE]) > 0)
}

# The distinct (class, pattern) pairs of the rows, by class then pattern:
# the pair of each row, the class and pattern of each pair, and the 0-based
# offset of each class's first pair (K + 1 of them).
class_patterns <- function(pid, class, nk) {
  n <- length(pid)
  o <- if (nk <= 1L) order(pid, method = "radix") else order(class, pid, method = "radix")
  co <- class[o]
  po <- pid[o]
  new <- rep(TRUE, n)
  if (n > 1L) new[-1L] <- co[-1L] != co[-n] | po[-1L] != po[-n]
  pair <- integer(n)
  pair[o] <- cumsum(new)
  first <- o[new]
  list(pair = pair, class = class[first], pid = pid[first],
       start = c(0L, cumsum(tabulate(class[first], nk))))
}

# The parts of every pair: their number (0 for a pair without missing
# cells), the 0-based offset of the pair's first part in `fill_id`, and the
# fill set of each part as a row of `fill`, the distinct fill sets (the row
# patterns `pat` first, in their order).
pattern_parts <- function(pat, gap, pairs, donors) {
  np <- nrow(pat)
  single <- function(n) {
    list(n = n, start = cumsum(n) - n, fill_id = pairs$pid[n > 0L], fill = pat)
  }
  if (donors == "complete" || !np) return(single(as.integer(gap[pairs$pid])))
  if (donors == "variable") {
    cols <- which(colSums(pat) > 0)
    unit <- matrix(FALSE, length(cols), ncol(pat))
    unit[cbind(seq_along(cols), cols)] <- TRUE
    n <- as.integer(rowSums(pat)[pairs$pid])
    w <- which(t(pat[pairs$pid, , drop = FALSE]), arr.ind = TRUE)
    extra <- unit[match(w[, 1L], cols), , drop = FALSE]
    return(with_fill(pat, n, extra))
  }
  got <- .Call(C_parts$address, pat, as.integer(pairs$start), as.integer(pairs$pid))
  if (!nrow(got$fill)) return(single(got$n))
  # a pair of one part fills its own pattern; the others come in pair order
  multi <- got$n > 1L
  extra <- matrix(FALSE, sum(got$n[got$n > 0L]), ncol(pat))
  at <- rep.int(multi[got$n > 0L], got$n[got$n > 0L])
  extra[!at, ] <- pat[pairs$pid[got$n == 1L], , drop = FALSE]
  extra[at, ] <- got$fill
  with_fill(pat, got$n, extra)
}

# Parts whose fill sets are the rows of `extra`, pair after pair (`n` per
# pair): the sets numbered with the row patterns, which keep their numbers.
with_fill <- function(pat, n, extra) {
  np <- nrow(pat)
  id <- pattern_ids(rbind(pat, extra))
  all <- rbind(pat, extra)
  list(n = n, start = cumsum(n) - n, fill_id = id[np + seq_len(nrow(extra))],
       fill = all[first_rows(id), , drop = FALSE])
}

build_pools <- function(lay, j = seq_along(lay$pool_class)) {
  if (!length(j)) return(list())
  # with one variable, the rows observed in it are the complete rows
  if (lay$donors == "complete" || ncol(lay$pat) == 1L) {
    return(complete_pools(which(!lay$gap[lay$pid]), lay$class, lay$nk)[lay$pool_class[j]])
  }
  pattern_pools(lay$pid, lay$pat, lay$fill, lay$class, lay$nk, lay$pool_class[j], lay$pool_pat[j])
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

# Pools that keep, of the rows of their class, those whose pattern (a row of
# `pat`) shares no variable with the pool's fill set (a row of `fill`). The rows are sorted by class once. A
# large class filters its rows once per pool through a table of its own
# patterns; the pools of small classes are done many at a time, a bounded
# chunk of candidate rows per step.
pattern_pools <- function(pid, pat, fill, class, nk, pool_class, pool_pat,
                          large = 256L, chunk = 2^22, table_max = 2^22) {
  co <- if (nk == 1L) seq_along(class) else order(class, method = "radix")
  pidc <- pid[co]
  size <- tabulate(class, nk)
  start <- cumsum(size) - size
  len <- size[pool_class]
  disjoint <- function(a, b) tcrossprod(pat[a, , drop = FALSE] + 0, fill[b, , drop = FALSE] + 0) == 0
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
      for (k in seq_len(ncol(pat))) clash <- clash | pat[pr, k] & fill[pp, k]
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
