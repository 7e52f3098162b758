# What the donor hot decks share: the set-up of recipients, donors, matching
# variables and classes (donor_setup()), the donor pools per class and
# missing pattern (donor_pools()), the transfer of donor values and the
# record of donors, the random number streams of their draws (unit_seeds(),
# with_rng()), the warning about empty pools and the serving order.

# Cells of one donors x recipients distance block. Up to three copies of a
# block are alive at once (the block, its copy made by .C, the copy handed
# to the matching). 16 MiB stays below glibc's largest mmap threshold, so the
# blocks are reused from the heap instead of being faulted in afresh each
# call, which for 100000 donors cut the time in half.
.block_cells <- 2^21

.scales <- c("sd", "none", "range")
.orders <- c("data", "random")
.donor_sets <- c("pattern", "complete")
.ties <- c("first", "random")

# The set-up of the donor hot decks in two steps: donor_check() checks every
# argument that they share before any work, donor_build() lays out what they
# work on. donor_setup() does both, for the complete-row donors.
donor_setup <- function(data, variables, match_on, method, p, weights, scale, by) {
  donor_build(data, donor_check(data, variables, match_on, method, p, weights, scale, by))
}

# Returns the checked arguments: the method and the exponent it uses, the
# scaling, the imputed, matching and class columns (as positions) and the
# weights.
donor_check <- function(data, variables, match_on, method, p, weights, scale, by) {
  check_data(data)
  method <- check_method(method, .distance_methods, "method")
  p_used <- check_exponent(p, method)
  scale <- check_method(scale, .scales, "scale")
  sel <- select_vars_by(data, variables, by, "impute")
  match_on <- if (is.null(match_on)) default_columns(data, sel$by, numeric_only = TRUE) else select_columns(match_on, data, "match_on")
  if (length(match_on) == 0L) {
    stop_arg("match_on", "at least one numeric column to measure distances on", "an empty selection")
  }
  check_unique_names(data, match_on, "match_on")
  check_matching_columns(data, match_on)
  if (!is.null(weights)) check_weights(weights, length(match_on), "matching variable")
  n <- nrow(data)
  width <- sum(vapply(match_on, function(k) {
    lev <- matching_levels(get_column(data, k))
    if (is.null(lev)) 1 else length(lev)
  }, double(1)))
  if (width == 0) {
    stop_arg("match_on", "columns with values to compare", "factor or text columns without any value")
  }
  if (as.double(n) * width > .max_elements) {
    stop_arg("match_on", sprintf("at most %d cells of matching variables", .max_elements),
             sprintf("%.0f cells", as.double(n) * width))
  }
  list(method = method, p = p_used, scale = scale, vars = sel$vars, by = sel$by,
       match_on = match_on, weights = weights)
}

# From checked arguments: the chosen variables and their missing cells, the
# recipients (rows missing in at least one variable) and the complete rows,
# the scaled and weighted double matrix of the matching variables, and one
# class per row.
donor_build <- function(data, a) {
  n <- nrow(data)
  miss <- missing_matrix(data, a$vars)
  incomplete <- rowSums(miss) > 0L
  levels <- lapply(a$match_on, function(k) matching_levels(get_column(data, k)))
  num <- a$match_on[vapply(levels, is.null, logical(1))]
  x <- vapply(num, function(k) as.double(get_column(data, k)), double(n))
  dim(x) <- c(n, length(num))
  if (a$scale != "none") {
    s <- vapply(seq_along(num), function(k) {
      v <- x[, k]
      v <- v[is.finite(v)]
      if (length(v) < 2L) return(1)
      s <- if (a$scale == "sd") stats::sd(v) else diff(range(v))
      # Squares of large values overflow: the deviation is then taken on
      # values divided by the largest magnitude. A spread beyond the largest
      # double is an error, since dividing by Inf would make every distance 0
      # and hand every recipient the first donor.
      if (a$scale == "sd" && !is.finite(s)) {
        big <- max(abs(v))
        s <- stats::sd(v / big) * big
      }
      if (!is.finite(s)) {
        what <- if (a$scale == "sd") "standard deviation" else "range"
        stop_arg("match_on", sprintf("columns whose %s is finite for `scale = \"%s\"` (rescale them first)",
                                     what, a$scale),
                 sprintf("column \"%s\", whose %s overflows", column_names(data)[num[k]], what))
      }
      if (s > 0) s else 1
    }, double(1))
    x <- x / rep(s, each = n)
  }
  w <- if (is.null(a$weights)) rep(1, length(a$match_on)) else as.double(a$weights)
  is_num <- a$match_on %in% num
  if (!is.null(a$weights) && length(num)) x <- weight_columns(x, w[is_num])
  if (!all(is_num)) x <- cbind(x, level_columns(data, a, levels, w))

  list(n = n, vars = a$vars, match_on = a$match_on, by = a$by, miss = miss,
       recipients = which(incomplete), donors = which(!incomplete), x = x,
       class = class_ids(data, a$by),
       method = a$method, p = a$p, scale = a$scale,
       weights = a$weights, names = column_names(data))
}

# Matching variables are numeric, factor or text columns.
check_matching_columns <- function(data, match_on) {
  for (k in match_on) {
    v <- get_column(data, k)
    if (!is_numeric_column(v) && is.null(matching_levels(v))) {
      stop_arg("match_on", "numeric, factor or text columns",
               sprintf("column \"%s\", %s", column_names(data)[k], describe(v)))
    }
  }
  invisible(match_on)
}

# The values of a factor or text matching variable (NULL for a numeric one).
matching_levels <- function(v) {
  if (is.factor(v)) levels(v) else if (is.character(v)) sort(unique(v[!is.na(v)])) else NULL
}

# A factor or text matching variable enters the distances Gower-style, as 0
# where two rows agree and its weight where they differ, in every metric: one
# indicator column per level, each taking half a mismatch (its share raised
# to 1/p, so that the metric's power gives back one half). The columns of a
# row with a missing value are all NA. The rescaling of distances over the
# usable variables counts each level as one variable.
level_columns <- function(data, a, levels, w) {
  share <- switch(a$method, absolute = 0.5, squared = sqrt(0.5), power = 0.5^(1 / a$p), chebyshev = 1)
  blocks <- lapply(which(!vapply(levels, is.null, logical(1))), function(i) {
    v <- get_column(data, a$match_on[i])
    code <- match(as.character(v), levels[[i]])
    m <- matrix(0, nrow(data), length(levels[[i]]))
    m[cbind(which(!is.na(code)), code[!is.na(code)])] <- share * w[i]
    m[is.na(code), ] <- NA_real_
    m
  })
  do.call(cbind, blocks)
}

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

# Copies each recipient's donor values into its missing cells. Plain double
# columns go through the native transfer on the rows involved only; other
# columns (integer, logical, factor, character, dates) take the same donor
# rows by indexing, which keeps their type, levels and class.
transfer_donors <- function(data, vars, rec, don) {
  if (!length(rec)) return(data)
  plain <- vapply(vars, function(k) {
    v <- get_column(data, k)
    is.double(v) && !is.object(v)
  }, logical(1))
  cols <- vector("list", length(vars))
  if (any(plain)) {
    # the rows involved, ascending, and their positions, found by a mask:
    # linear where sorting and matching their union is not
    pos <- integer(nrow(data))
    pos[rec] <- 1L
    pos[don] <- 1L
    u <- which(pos > 0L)
    pos[u] <- seq_along(u)
    if (as.double(length(u)) * sum(plain) > .max_elements) {
      stop_arg("data", sprintf("at most %d cells in the rows and double columns that take part", .max_elements),
               sprintf("%.0f", as.double(length(u)) * sum(plain)))
    }
    x <- vapply(vars[plain], function(k) get_column(data, k)[u], double(length(u)))
    dim(x) <- c(length(u), sum(plain))
    r <- pos[rec]
    x <- .nat_transfer(x, r - 1L, pos[don] - 1L)
    for (i in seq_len(sum(plain))) {
      v <- get_column(data, vars[plain][i])
      v[rec] <- x[r, i]
      cols[[which(plain)[i]]] <- v
    }
  }
  for (i in which(!plain)) {
    v <- get_column(data, vars[i])
    m <- is_missing(v[rec])
    v[rec[m]] <- v[don[m]]
    cols[[i]] <- v
  }
  set_columns(data, vars, cols)
}

# transfer_donors() for donors observed in every variable their recipient
# misses (those of donor_pools()): each column takes its donors' values in
# its missing cells (`rows[[i]]` for `vars[i]`) by indexing, in one pass.
# No donor cell is written, so the order of the pairs does not matter.
fill_missing <- function(data, vars, rows, donor_of) {
  cols <- vector("list", length(vars))
  for (i in seq_along(vars)) {
    v <- get_column(data, vars[i])
    r <- rows[[i]]
    d <- donor_of[r]
    keep <- !is.na(d)
    v[r[keep]] <- v[d[keep]]
    cols[[i]] <- v
  }
  set_columns(data, vars, cols)
}

# The missing cells of `miss` as missing_cells() gives them, and their rows
# per variable, from one pass over the matrix.
missing_cells_by_var <- function(miss, names) {
  n <- nrow(miss)
  v <- ncol(miss)
  w <- which(miss)
  count <- diff(findInterval(as.double(n) * (0:v), w))
  col <- rep.int(seq_len(v), count)
  row <- w - (col - 1L) * n
  end <- cumsum(count)
  list(cells = data.frame(row = row, variable = names[col], stringsAsFactors = FALSE),
       rows = lapply(seq_len(v), function(i) row[seq_len(count[i]) + (end[i] - count[i])]))
}

# The record of a donor hot deck: every missing cell of the chosen
# variables, with the donor row of its recipient (NA where it found none).
donor_record <- function(s, donor_of) {
  cells <- missing_cells(s$miss, s$names[s$vars])
  cells$donor <- donor_of[cells$row]
  cells$filled <- !is.na(cells$donor)
  cells
}

# Evaluates `expr` under set.seed(seed) and puts the session's random number
# state back afterwards, also when it had none yet.
with_seed <- function(seed, expr) {
  with_rng({
    set.seed(seed)
    expr
  })
}

# `n_units` independent random number streams from one seed: the state of
# set.seed(seed, "L'Ecuyer-CMRG") advanced by parallel::nextRNGStream() once
# for the first unit and once more for each further one. Unit (class k,
# imputation j) of a data set with K classes takes stream (j - 1) * K + k.
# The session's random numbers are left as they were.
unit_seeds <- function(seed, n_units) {
  with_rng({
    set.seed(seed, kind = "L'Ecuyer-CMRG", normal.kind = "Inversion", sample.kind = "Rejection")
    s <- get(".Random.seed", envir = globalenv())
    out <- vector("list", n_units)
    for (i in seq_len(n_units)) {
      s <- parallel::nextRNGStream(s)
      out[[i]] <- s
    }
    out
  })
}

# Evaluates `expr`, which may set seeds and change the generator, and puts
# the session's generator, kinds and state back afterwards, also when it had
# no state yet.
with_rng <- function(expr) {
  env <- globalenv()
  had <- exists(".Random.seed", envir = env, inherits = FALSE)
  old <- if (had) get(".Random.seed", envir = env, inherits = FALSE)
  kind <- RNGkind()
  on.exit({
    if (had) {
      assign(".Random.seed", old, envir = env)
    } else {
      RNGkind(kind[1L], kind[2L], kind[3L])
      if (exists(".Random.seed", envir = env, inherits = FALSE)) rm(".Random.seed", envir = env)
    }
  })
  expr
}

# A seed that nothing draws with would be ignored without a word: it is
# refused unless the order is random or `drawn` says that something else
# (a draw among the nearest donors, random ties) uses it.
check_seed_used <- function(seed, order, drawn = FALSE) {
  if (is.null(seed) || drawn) return(invisible())
  random <- is.character(order) && identical(check_method(order, .orders, "order"), "random")
  if (!random) {
    stop_arg("seed", "NULL unless `order` is \"random\" or something is drawn (it would change nothing)",
             describe(seed))
  }
  invisible()
}

use_stream <- function(s) assign(".Random.seed", s, envir = globalenv())

# The seed of a call: the one given, or one drawn from the session's random
# numbers (which then advance, as after any other random function).
draw_seed <- function(seed) {
  if (is.null(seed)) return(sample.int(.Machine$integer.max, 1L))
  check_seed(seed)
  as.integer(seed)
}

# The donor rows of one class in a random order from its stream: the
# allocation heuristics then break ties between donors at random.
shuffle_rows <- function(d, s) {
  if (length(d) < 2L) return(d)
  with_rng({
    use_stream(s)
    d[sample.int(length(d))]
  })
}

# Says how many recipients, and of how many missing patterns, have an empty
# donor pool.
warn_empty_pools <- function(pl, empty, donors, by) {
  nr <- sum(empty[pl$rec_pool])
  np <- sum(empty)
  one <- nr == 1L
  rows <- if (by) sprintf("no row of %s class", if (one) "its" else "their") else "no row"
  what <- if (donors == "complete") "complete in `variables`"
          else sprintf("observed in every variable %s", if (one) "it misses" else "they miss")
  warning(sprintf("%d recipient%s (%d missing pattern%s) %s no donor: %s is %s; %s cells stay missing.",
                  nr, if (one) "" else "s", np, if (np == 1L) "" else "s", if (one) "has" else "have",
                  rows, what, if (one) "its" else "their"),
          call. = FALSE)
}

# The recipient rows in the order in which they are served.
serving_order <- function(order, seed, recipients, n) {
  if (is.character(order)) {
    order <- check_method(order, .orders, "order")
    if (order == "data" || length(recipients) < 2L) return(recipients)
    perm <- if (is.null(seed)) sample.int(length(recipients)) else with_seed(seed, sample.int(length(recipients)))
    return(recipients[perm])
  }
  if (!is.numeric(order) || is.object(order)) {
    stop_arg("order", "\"data\", \"random\" or a vector of row numbers", describe(order))
  }
  o <- as_index(order, n, "order")
  if (anyDuplicated(o)) stop_arg("order", "row numbers without repeats", describe_element(order, anyDuplicated(o)))
  left <- setdiff(recipients, o)
  if (length(left)) {
    stop_arg("order", "a vector that lists every recipient row",
             sprintf("one without row %d", left[1L]))
  }
  o[o %in% recipients]
}
