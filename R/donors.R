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
# scaling, the imputed, matching and class columns (as positions) and the
# weights.
donor_check <- function(data, variables, match_on, method, p, weights, scale, by) {
  check_data(data)
  method <- check_method(method, .distance_methods, "method")
  p_used <- check_exponent(p, method, positive = TRUE)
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
# are laid out over the other variables. Returns `miss` without its cells.
skip_unobserved <- function(miss, names) {
  none <- if (nrow(miss)) colSums(!miss) == 0L else logical(ncol(miss))
  if (!any(none)) return(miss)
  k <- sum(none)
  warning(sprintf("%s %s %s missing in every row and %s skipped: %s %s stay missing.",
                  if (k == 1L) "Variable" else "Variables",
                  paste(sprintf("\"%s\"", names[none]), collapse = ", "),
                  if (k == 1L) "is" else "are", if (k == 1L) "is" else "are",
                  if (k == 1L) "its" else "their", plural(sum(miss[, none]), "cell")),
          call. = FALSE)
  miss[, none] <- FALSE
  miss
}

# "1 cell", "2 cells".
plural <- function(n, what) sprintf("%.0f %s%s", n, what, if (n == 1) "" else "s")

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
# donor): "class", its pool is empty; "unmatched", its recipient has no
# matching value (`x` its matching matrix; NULL for a method without one);
# "apart", no donor of its pool has a matching variable that the recipient
# has; `left` otherwise (donors used up, or no usable distance). `pools(j)`
# gives the donor rows of the pools `j` (ascending), asked only for pools
# of parts that it needs.
part_reasons <- function(lay, donor, empty, pools, x = NULL, left = "limit") {
  why <- rep(NA_character_, length(donor))
  open <- is.na(donor)
  why[open & empty[lay$rec_pool]] <- "class"
  rest <- which(open & !empty[lay$rec_pool])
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
