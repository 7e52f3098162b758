# What the donor hot decks share: the set-up of recipients, donors, matching
# variables and classes (donor_setup()), the variables skipped because no
# row observes them, the parts in serving order, the transfer of donor
# values and the record of a donor per cell, the warning that says why cells
# stay missing, and the serving order. The pools and their parts are in
# R/pools.R, the random number streams in R/streams.R.

# Cells of one donors x recipients distance block. Up to three copies of a
# block are alive at once (the block, its copy made by .C, the copy handed
# to the matching). 16 MiB stays below glibc's largest mmap threshold, so the
# blocks are reused from the heap instead of being faulted in afresh each
# call, which for 100000 donors cut the time in half.
.block_cells <- 2^21

.scales <- c("sd", "none", "range")
.orders <- c("data", "random")
.ties <- c("first", "random")

# The set-up of the donor hot decks in two steps: donor_check() checks every
# argument that they share before any work, donor_build() lays out what they
# work on. donor_setup() does both, for the complete-row donors.
donor_setup <- function(data, variables, match_on, method, p, weights, scale, by) {
  donor_build(data, donor_check(data, variables, match_on, method, p, weights, scale, by))
}

# Returns the checked arguments: the method and the exponent it uses, the
# scaling, the imputed, matching and class columns (as positions), the kind
# of each matching variable and the weights. A weight of 0 removes its
# variable: `match_on`, `kinds` and `w` keep the others, `weights` the
# caller's for the record. `weight`, the survey weight column (if any), is
# neither imputed nor a default matching variable.
donor_check <- function(data, variables, match_on, method, p, weights, scale, by, weight = NULL) {
  check_data(data)
  method <- check_method(method, .distance_methods, "method")
  p_used <- check_exponent(p, method, positive = TRUE)
  scale <- check_method(scale, .scales, "scale")
  sel <- select_vars_by(data, variables, by, "impute", weight)
  match_on <- if (is.null(match_on)) default_matching(data, c(sel$by, weight)) else select_columns(match_on, data, "match_on")
  if (length(match_on) == 0L) {
    stop_arg("match_on", "at least one column to measure distances on", "an empty selection")
  }
  check_unique_names(data, match_on, "match_on")
  kinds <- matching_kinds(data, match_on)
  w <- rep(1, length(match_on))
  if (!is.null(weights)) {
    check_weights(weights, length(match_on), "matching variable")
    if (all(weights == 0)) {
      stop_arg("weights", "positive for at least one matching variable (a weight of 0 leaves its variable out)",
               describe(weights))
    }
    w <- as.double(weights)
    keep <- w > 0
    match_on <- match_on[keep]
    kinds <- kinds[keep]
    w <- w[keep]
  }
  n <- nrow(data)
  width <- sum(vapply(seq_along(match_on), function(i) {
    if (kinds[i] == "nominal") length(matching_levels(get_column(data, match_on[i]))) else 1
  }, double(1)))
  if (width == 0) {
    stop_arg("match_on", "columns with values to compare", "factor or text columns without any value")
  }
  if (as.double(n) * width > .max_elements) {
    stop_arg("match_on", sprintf("at most %d cells of matching variables", .max_elements),
             sprintf("%.0f cells", as.double(n) * width))
  }
  list(method = method, p = p_used, scale = scale, vars = sel$vars, by = sel$by,
       match_on = match_on, kinds = kinds, w = w, weights = weights)
}

# From checked arguments: the missing rows of each chosen variable, the
# recipients (rows missing in at least one variable), the matching matrix
# and its counts (matching_matrix()), and one class per row. `nan_value`:
# whether NaN in the data is a value (else it is missing, as NA is).
donor_build <- function(data, a, nan_value = TRUE) {
  n <- nrow(data)
  rows <- missing_rows_cols(data, a$vars, nan_value)
  mm <- matching_matrix(data, a)
  list(n = n, vars = a$vars, match_on = a$match_on, by = a$by, rows = rows,
       recipients = union_rows(rows, n), x = mm$x,
       count = if (any(mm$count != 1L)) mm$count,
       class = class_ids(data, a$by, nan_na = !nan_value),
       method = a$method, p = a$p, scale = a$scale,
       weights = a$weights, names = column_names(data))
}

# The rows in any of the ascending vectors `rows` (of rows 1..n), ascending.
union_rows <- function(rows, n) {
  if (length(rows) == 1L) return(rows[[1L]])
  hit <- logical(n)
  for (r in rows) hit[r] <- TRUE
  which(hit)
}

# Nominal columns with more values than this are left out of the default
# matching variables: identifiers and free text say little about nearness,
# and each value would take a column of its own.
.max_default_levels <- 100L

# The default matching variables: every column that is not a class column
# and can be compared (matching_kinds()), but nominal ones with more than
# .max_default_levels values.
default_matching <- function(data, by) {
  if (!is.data.frame(data)) return(setdiff(seq_len(ncol(data)), by))
  keep <- vapply(seq_along(data), function(k) {
    v <- .subset2(data, k)
    kind <- matching_kind(v)
    !is.na(kind) && (kind != "nominal" || length(matching_levels(v)) <= .max_default_levels)
  }, logical(1))
  setdiff(which(keep), by)
}

# How a matching variable is compared: "number" for numeric, integer and
# logical columns and for dates, times and time spans (as their numbers,
# scaled like the others); "ordered" for ordered factors (by rank); and
# "nominal" for factors and text (equal or not). NA for anything else.
matching_kind <- function(v) {
  if (!is.atomic(v) || !is.null(dim(v))) return(NA_character_)
  if (is.factor(v)) return(if (is.ordered(v)) "ordered" else "nominal")
  if (is.character(v)) return("nominal")
  if (is_numeric_column(v)) return("number")
  if ((is.double(v) || is.integer(v)) && inherits(v, c("Date", "POSIXct", "difftime"))) return("number")
  NA_character_
}

matching_kinds <- function(data, match_on) {
  kinds <- vapply(match_on, function(k) matching_kind(get_column(data, k)), "")
  bad <- which(is.na(kinds))
  if (length(bad)) {
    k <- match_on[bad[1L]]
    stop_arg("match_on", "numeric, logical, date, factor or text columns",
             sprintf("column \"%s\", %s", column_names(data)[k], describe(get_column(data, k))))
  }
  unname(kinds)
}

# The values of a nominal matching variable that occur in the data.
matching_levels <- function(v) {
  if (is.factor(v)) levels(v)[tabulate(v, nlevels(v)) > 0L] else sort(unique(v[!is.na(v)]))
}

# The matching matrix `x` and one count per column (contract of the counted
# distances, see .nat_dist()). The numbers and the ranks of ordered factors
# come first, in the order of `match_on`, then the nominal variables. Numbers
# are divided by their standard deviation or range (`scale`); a rank enters
# as (rank - 1) / (levels - 1), Gower's scaling, and is not scaled again.
# Then each column is multiplied by its weight.
matching_matrix <- function(data, a) {
  mm <- weighted_matching(data, a, a$w)
  e <- overflow_shift(mm$x, mm$count, a$method, a$p)
  if (e <= 0) return(mm)
  # Distances that would overflow on finite values: weights that only make
  # every distance larger are taken relative to the largest, which leaves
  # equal weights at 1, and what still overflows is scaled down by a power
  # of two, which is exact and keeps every comparison of sums and maxima.
  if (any(a$w != 1)) {
    mm <- weighted_matching(data, a, a$w / max(a$w))
    e <- overflow_shift(mm$x, mm$count, a$method, a$p)
  }
  if (e > 0) mm$x <- mm$x * 2^-e
  mm
}

weighted_matching <- function(data, a, w) {
  n <- nrow(data)
  first <- which(a$kinds != "nominal")
  x <- vapply(first, function(i) {
    v <- get_column(data, a$match_on[i])
    if (a$kinds[i] == "ordered") (as.integer(v) - 1) / max(1L, nlevels(v) - 1L) else as.double(unclass(v))
  }, double(n))
  dim(x) <- c(n, length(first))
  num <- which(a$kinds[first] == "number")
  if (a$scale != "none" && length(num)) {
    s <- vapply(num, function(k) column_spread(x[, k], a$scale, column_names(data)[a$match_on[first[k]]]),
                double(1))
    # a column at a time: no n x columns copy of the spreads
    for (j in seq_along(num)) x[, num[j]] <- x[, num[j]] / s[j]
  }
  if (any(w != 1) && length(first)) x <- weight_columns(x, w[first])
  count <- rep(1L, ncol(x))
  nom <- which(a$kinds == "nominal")
  if (length(nom)) {
    blocks <- lapply(nom, function(i) level_columns(get_column(data, a$match_on[i]), a$method, a$p, w[i]))
    x <- do.call(cbind, c(list(x), blocks))
    count <- c(count, unlist(lapply(blocks, function(b) rep(c(1L, 0L), c(1L, ncol(b) - 1L)))))
  }
  list(x = x, count = count)
}

# The power of two e such that x * 2^-e keeps every distance of the
# finite values of `x` (differences, terms, their sum and its rescaling by
# the count of all columns) below 2^1000, far from DBL_MAX, the mark of "no
# distance"; 0 when x needs no scaling. Bounded in log2: a difference
# within a column is at most twice its largest magnitude.
overflow_shift <- function(x, count, method, p) {
  if (!length(x)) return(0)
  a <- vapply(seq_len(ncol(x)), function(k) {
    # the largest finite magnitude, without a filtered copy unless Inf occurs
    top <- suppressWarnings(max(abs(x[, k]), na.rm = TRUE))
    if (top == Inf) {
      v <- abs(x[, k])
      top <- max(v[is.finite(v)], -Inf)
    }
    if (top > 0) log2(top) + 1 else -Inf
  }, double(1))
  top <- max(a)
  if (top == -Inf) return(0)
  pe <- switch(method, absolute = 1, squared = 2, power = p, chebyshev = 1)
  total <- if (method == "chebyshev") top else {
    log2(sum(count)) + pe * top + log2(sum(2^(pe * (a - top))))
  }
  limit <- 1000
  max(0, ceiling(top - limit), ceiling((total - limit) / pe))
}

# The standard deviation or range of a matching variable, 1 when it is 0 or
# has fewer than two finite values. Squares of large values overflow: the
# deviation is then taken on values divided by the largest magnitude. A
# spread beyond the largest double is an error, since dividing by Inf would
# make every distance 0 and hand every recipient the first donor.
column_spread <- function(v, scale, name) {
  fin <- is.finite(v)
  if (!all(fin)) v <- v[fin]
  if (length(v) < 2L) return(1)
  s <- if (scale == "sd") stats::sd(v) else diff(range(v))
  if (scale == "sd" && !is.finite(s)) {
    big <- max(abs(v))
    s <- stats::sd(v / big) * big
  }
  if (!is.finite(s)) {
    what <- if (scale == "sd") "standard deviation" else "range"
    stop_arg("match_on", sprintf("columns whose %s is finite for `scale = \"%s\"` (rescale them first)",
                                 what, scale),
             sprintf("column \"%s\", whose %s overflows", name, what))
  }
  if (s > 0) s else 1
}

# A nominal matching variable enters the distances Gower-style, as 0 where
# two rows agree and its weight where they differ, in every metric: one
# indicator column per value that occurs, each taking half a mismatch (its
# share raised to 1/p, so that the metric's power gives back one half). The
# columns of a row with a missing value are all NA; only the first counts
# as a variable.
level_columns <- function(v, method, p, w) {
  share <- switch(method, absolute = 0.5, squared = sqrt(0.5), power = 0.5^(1 / p), chebyshev = 1)
  lev <- matching_levels(v)
  code <- match(as.character(v), lev)
  m <- matrix(0, length(v), length(lev))
  m[cbind(which(!is.na(code)), code[!is.na(code)])] <- share * w
  m[is.na(code), ] <- NA_real_
  m
}

# Fills the missing cells of each variable from their donors by indexing,
# in one pass: `rows[[i]]` are the missing rows of `vars[i]` and
# `donors[[i]]` their donor rows (NA for none). Donors are observed in
# every cell they give, and no donor cell is written, so the order of the
# cells does not matter.
fill_missing <- function(data, vars, rows, donors) {
  cols <- vector("list", length(vars))
  for (i in seq_along(vars)) {
    v <- get_column(data, vars[i])
    r <- rows[[i]]
    d <- donors[[i]]
    keep <- !is.na(d)
    v[r[keep]] <- v[d[keep]]
    cols[[i]] <- v
  }
  set_columns(data, vars, cols)
}

# The missing rows of each column of `miss`, ascending, from one pass over
# the matrix.
missing_rows <- function(miss) {
  n <- nrow(miss)
  v <- ncol(miss)
  w <- which(miss)
  count <- diff(findInterval(as.double(n) * (0:v), w))
  end <- cumsum(count)
  lapply(seq_len(v), function(i) {
    at <- seq_len(count[i]) + (end[i] - count[i])
    w[at] - (i - 1L) * n
  })
}

# A variable that no row observes cannot be given by any donor: it is
# skipped with one warning naming it, its cells stay missing, and the pools
# are laid out over the other variables. `rows` the missing rows of each
# variable, of `n` rows; returns them without the skipped variables' rows.
skip_unobserved <- function(rows, n, names) {
  none <- n > 0 & lengths(rows) == n
  if (!any(none)) return(rows)
  k <- sum(none)
  warning(sprintf("%s %s %s missing in every row and %s skipped: %s %s stay missing.",
                  if (k == 1L) "Variable" else "Variables",
                  paste(sprintf("\"%s\"", names[none]), collapse = ", "),
                  if (k == 1L) "is" else "are", if (k == 1L) "is" else "are",
                  if (k == 1L) "its" else "their", plural(k * n, "cell")),
          call. = FALSE)
  rows[none] <- list(integer())
  rows
}

# The parts of the layout `lay` in serving order: the recipient rows in the
# order `served` (rows without parts are passed over), the parts of a row
# in their order. Returns positions in lay$recipients.
part_order <- function(lay, served, n) {
  rank <- integer(n)
  rank[served] <- seq_along(served)
  order(rank[lay$recipients], method = "radix")
}

# The part (a position in lay$recipients) that fills each cell (row,
# column `col` of the imputed variables); NA where none does (a skipped
# variable). A row's parts are consecutive, so a cell that its row's first
# part does not fill moves on to the next.
part_of_cells <- function(lay, row, col, n) {
  np <- length(lay$recipients)
  first <- integer(n)
  first[rev(lay$recipients)] <- rev(seq_len(np))
  p <- first[row]
  p[p == 0L] <- NA_integer_
  open <- which(!is.na(p))
  while (length(open)) {
    hit <- lay$pool_miss[cbind(lay$rec_pool[p[open]], col[open])]
    open <- open[!hit]
    p[open] <- p[open] + 1L
    gone <- p[open] > np
    gone[!gone] <- lay$recipients[p[open[!gone]]] != row[open[!gone]]
    p[open[gone]] <- NA_integer_
    open <- open[!gone]
  }
  p
}

# The part (a position in lay$recipients) that fills each missing cell, per
# variable: `rows[[i]]` are the missing rows of variable i (missing_rows()).
cell_parts <- function(lay, rows, n) {
  len <- lengths(rows)
  part <- part_of_cells(lay, as.integer(unlist(rows, use.names = FALSE)),
                        rep.int(seq_along(rows), len), n)
  end <- cumsum(len)
  lapply(seq_along(rows), function(i) part[seq_len(len[i]) + (end[i] - len[i])])
}

# The donor of each cell, per variable, from the donor of each part (NA
# where it found none): the record's columns and what fill_missing() takes.
part_columns <- function(parts, donor) lapply(parts, function(p) donor[p])

# The donor of each of `np` parts from the donors of the cells (`cols`, per
# variable, and `parts` the part of each cell, as cell_parts() gives them):
# the cells of a part share its donor.
part_donors <- function(parts, cols, np) {
  donor <- rep(NA_integer_, np)
  for (i in seq_along(parts)) {
    p <- parts[[i]]
    ok <- !is.na(p)
    donor[p[ok]] <- cols[[i]][ok]
  }
  donor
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

# Why each part without a donor found none, as a code (NA where it has a
# donor): "class", its pool is empty; "weight", its pool holds donors of
# survey weight 0 only (`unweighted`, per pool; NULL without weights, and
# then `pools()` gives the donors of positive weight); "unmatched", its recipient has no
# matching value (`x` its matching matrix; NULL for a method without one);
# "apart", no donor of its pool has a matching variable that the recipient
# has; `left` otherwise (donors used up, or no usable distance). `pools(j)`
# gives the donor rows of the pools `j` (ascending), asked only for pools
# of parts that it needs.
part_reasons <- function(lay, donor, empty, pools, x = NULL, left = "limit", unweighted = NULL) {
  why <- rep(NA_character_, length(donor))
  open <- is.na(donor)
  why[open & empty[lay$rec_pool]] <- "class"
  if (!is.null(unweighted)) why[open & !empty[lay$rec_pool] & unweighted[lay$rec_pool]] <- "weight"
  rest <- which(open & is.na(why))
  if (!is.null(x) && length(rest)) {
    obs <- !is.na(x[lay$recipients[rest], , drop = FALSE])
    none <- rowSums(obs) == 0L
    why[rest[none]] <- "unmatched"
    rest <- rest[!none]
    obs <- obs[!none, , drop = FALSE]
    if (length(rest)) {
      q <- sort(unique(lay$rec_pool[rest]))
      seen <- vapply(pools(q), function(d) colSums(!is.na(x[d, , drop = FALSE])) > 0, logical(ncol(x)))
      seen <- matrix(seen, ncol = ncol(x), byrow = TRUE)
      share <- rowSums(obs & seen[match(lay$rec_pool[rest], q), , drop = FALSE]) > 0L
      why[rest[!share]] <- "apart"
      rest <- rest[share]
    }
  }
  why[rest] <- left
  why
}

# One warning for the cells that stay missing, by why their parts found no
# donor (`why`, codes of part_reasons()), with the counts of cells and
# recipients: `rows`, `parts` and `cols` hold per variable the missing rows,
# their parts and their donors. Cells of skipped variables (no part) are
# left to their own warning. When nothing could be filled it says so, and
# the data come back unchanged.
warn_unfilled <- function(rows, parts, cols, why, donors, by) {
  part <- unlist(parts, use.names = FALSE)
  counted <- !is.na(part)
  left <- counted & is.na(unlist(cols, use.names = FALSE))
  if (!any(left)) return(invisible())
  code <- why[part[left]]
  code[is.na(code)] <- "limit"
  row <- unlist(rows, use.names = FALSE)[left]
  class <- if (donors != "complete") "no row of the class observes the variable"
           else if (by) "no row of the class is complete in `variables`" else "no row is complete in `variables`"
  phrase <- c(class = class, unmatched = "no matching variable observed",
              apart = "no donor of the pool shares an observed matching variable",
              limit = "the pool's donors have no `donor_limit` left",
              capacity = "the pool's donors have no `capacity` left",
              demand = "a `demand` of 0",
              weight = "no donor of positive weight in the pool",
              distance = "the distances to the pool's donors are NaN or infinite")
  what <- vapply(intersect(names(phrase), code), function(k) {
    sprintf("%s (%s, %s)", phrase[[k]], plural(sum(code == k), "cell"),
            plural(length(unique(row[code == k])), "recipient"))
  }, "")
  head <- if (sum(left) == sum(counted)) {
    "No missing cell could be filled; the data come back unchanged"
  } else {
    sprintf("%d of %d missing cells stay missing (see `imputation()`)", sum(left), sum(counted))
  }
  warning(paste0(head, ": ", paste(what, collapse = "; "), "."), call. = FALSE)
}

# The recipient rows in the order in which they are served.
serving_order <- function(order, seed, recipients, n) {
  if (is.character(order)) {
    order <- check_method(order, .orders, "order")
    if (order == "data" || length(recipients) < 2L) return(recipients)
    return(recipients[random_order(draw_seed(seed), length(recipients))])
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
