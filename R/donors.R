# What the donor hot decks share: the set-up of recipients, donors, matching
# variables and classes (donor_setup()), the transfer of donor values and
# the record of donors, the warning about empty pools and the serving order.
# The pools are in R/pools.R, the random number streams in R/streams.R.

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
