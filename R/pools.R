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
  donor_pools_rows(missing_rows(miss), nrow(miss), class, donors)
}

# donor_pools() from the missing rows of each variable, of `n` rows.
donor_pools_rows <- function(rows, n, class, donors = "pattern") {
  lay <- pool_layout_rows(rows, n, class, match.arg(donors, .donor_sets))
  lay$pools <- build_pools(lay)
  lay[c("recipients", "rec_pool", "pools", "pool_class", "pool_miss")]
}

# Everything about the pools but their donor rows: those build_pools() makes,
# for all pools or for the chosen ones `j` (ascending), so that a caller can
# build them a part at a time. `fill` holds the distinct fill sets, the row
# patterns first, and `pool_pat` the fill set of each pool; `pairs` the
# distinct (class, pattern) pairs of the rows (layout_pairs_c() in
# src/search/pools.cpp).
pool_layout <- function(miss, class, donors, ...) {
  pool_layout_rows(missing_rows(miss), nrow(miss), class, donors, ...)
}

# pool_layout() from the missing rows of each variable (`rows`, ascending)
# of `n` rows, without a matrix of the cells: beside the class of every
# row, it keeps one pattern per row and otherwise vectors in proportion to
# the parts, patterns and pairs. The (class, pattern) pairs are looked up
# in a table while there are at most `table_max` of them possible, else
# hashed (lowered by the tests to reach the second path).
pool_layout_rows <- function(rows, n, class, donors, table_max = max(n, 2^16)) {
  pp <- .Call(C_pattern_ids$address, lapply(rows, as.integer), as.integer(n))
  pat <- pp$pat
  gap <- rowSums(pat) > 0
  nk <- if (n) max(class) else 0L
  pairs <- .Call(C_layout_pairs$address, pp$pid, as.integer(class), as.integer(nk), gap,
                 as.double(table_max))
  parts <- pattern_parts(pat, gap, pairs, donors)
  # the pools: the distinct (class, fill set) of the parts of the pairs, by
  # class, then fill set
  slot_class <- rep.int(pairs$class, parts$n)
  fid <- parts$fill_id
  o <- if (nk == 1L) order(fid, method = "radix") else order(slot_class, fid, method = "radix")
  co <- slot_class[o]
  fo <- fid[o]
  new <- rep(TRUE, length(o))
  if (length(o) > 1L) new[-1L] <- co[-1L] != co[-length(o)] | fo[-1L] != fo[-length(o)]
  slot_pool <- integer(length(o))
  slot_pool[o] <- cumsum(new)
  first <- o[new]
  # the parts of each recipient row, its rows ascending
  k <- parts$n[pairs$pair]
  list(recipients = rep.int(pairs$rows, k),
       rec_pool = slot_pool[sequence(k, from = parts$start[pairs$pair] + 1L)],
       pool_class = slot_class[first], pool_miss = parts$fill[fid[first], , drop = FALSE],
       pool_pat = fid[first], donors = donors, pid = pp$pid, pat = pat, fill = parts$fill, gap = gap,
       class = class, nk = nk, pairs = pairs[c("class", "pid", "start")])
}

# The layout `lay` as its donors see it when only the rows that `ok` marks
# may donate (survey weights above 0): every other row takes a pattern of
# its own that misses every variable, so that it fits no pool, in the
# search, the random draws and build_pools() alike. Its parts stay those
# of its own pattern in `lay`, which the recipients and the record read.
donor_view <- function(lay, ok) {
  if (is.null(ok) || all(ok)) return(lay)
  np <- nrow(lay$pat)
  n <- length(lay$pid)
  lay$pid[!ok] <- np + 1L
  lay$pat <- rbind(lay$pat, rep(TRUE, ncol(lay$pat)))
  lay$gap <- c(lay$gap, TRUE)
  pairs <- .Call(C_layout_pairs$address, as.integer(lay$pid), as.integer(lay$class), as.integer(lay$nk),
                 lay$gap, as.double(max(n, 2^16)))
  lay$pairs <- pairs[c("class", "pid", "start")]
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
  pairs <- lay$pairs
  if (lay$donors == "complete") {
    has <- logical(lay$nk)
    has[pairs$class[!lay$gap[pairs$pid]]] <- TRUE
    return(!has[lay$pool_class])
  }
  seen <- rowsum((!lay$pat[pairs$pid, , drop = FALSE]) + 0, pairs$class) > 0
  unname(rowSums(lay$pool_miss & !seen[lay$pool_class, , drop = FALSE]) > 0)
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
# by first appearance (pattern_ids_c() in src/search/pools.cpp, from the
# missing rows of each variable).
pattern_ids <- function(miss) {
  .Call(C_pattern_ids$address, missing_rows(miss), nrow(miss))$pid
}

# The first row of each of the ids 1..max(id) numbered by first appearance.
first_rows <- function(id) {
  if (!length(id)) return(integer())
  .Call(C_first_rows$address, as.integer(id), as.integer(max(id)))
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

# The rows of each class 1..nk (`rows`, ascending within each; `start` the
# 0-based offset of each class) and, when `pid` is given, the pattern of
# each of them (`pid`, in the order of `rows`), in one pass over `class`.
class_rows <- function(class, nk, pid = NULL) {
  .Call(C_class_rows$address, as.integer(class), as.integer(nk), if (!is.null(pid)) as.integer(pid))
}

# The class and pattern of every one of `n` rows back from class_rows().
ungroup_rows <- function(groups, n) {
  class <- pid <- integer(n)
  class[groups$rows] <- rep.int(seq_len(length(groups$start) - 1L), diff(groups$start))
  pid[groups$rows] <- groups$pid
  list(class = class, pid = pid)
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
