# Donor pools per class and missing pattern.

test_that("donor pools follow the missing pattern within each class", {
  # variables a, b, c; TRUE marks a missing cell
  miss <- rbind(c(TRUE,  FALSE, FALSE),   # 1  class 1  misses a
                c(FALSE, FALSE, FALSE),   # 2  class 1  complete
                c(FALSE, TRUE,  FALSE),   # 3  class 1  misses b
                c(TRUE,  TRUE,  FALSE),   # 4  class 2  misses a, b
                c(FALSE, FALSE, TRUE),    # 5  class 1  misses c
                c(TRUE,  FALSE, FALSE),   # 6  class 2  misses a
                c(FALSE, FALSE, FALSE),   # 7  class 2  complete
                c(TRUE,  FALSE, FALSE),   # 8  class 1  misses a
                c(FALSE, TRUE,  FALSE))   # 9  class 3  misses b, alone
  class <- c(1L, 1L, 1L, 2L, 1L, 2L, 2L, 1L, 3L)
  p <- donor_pools(miss, class)
  expect_identical(p$recipients, c(1L, 3L, 4L, 5L, 6L, 8L, 9L))
  expect_identical(p$rec_pool,   c(1L, 2L, 5L, 3L, 4L, 1L, 6L))
  expect_identical(p$pool_class, c(1L, 1L, 1L, 2L, 2L, 3L))
  expect_identical(p$pools, list(c(2L, 3L, 5L),        # class 1, a missing
                                 c(1L, 2L, 5L, 8L),    # class 1, b missing
                                 c(1L, 2L, 3L, 8L),    # class 1, c missing
                                 7L,                   # class 2, a missing
                                 7L,                   # class 2, a and b missing
                                 integer()))           # class 3: nobody
  expect_identical(p$pool_miss, miss[c(1L, 3L, 5L, 6L, 4L, 9L), ])
  q <- donor_pools(miss, class, "complete")
  expect_identical(q[-3L], p[-3L])
  expect_identical(q$pools, list(2L, 2L, 2L, 7L, 7L, integer()))

  none <- donor_pools(miss[c(2L, 7L), ], c(1L, 1L))
  expect_identical(none$recipients, integer())
  expect_identical(none$pools, list())
  expect_identical(dim(none$pool_miss), c(0L, 3L))
})

test_that("donor pools and parts equal a row-by-row reference on every path", {
  # the parts of recipient i: its whole pattern when some row of its class
  # observes all of it; else the largest set of the rest that one row of the
  # class observes (ties to the set holding the earliest variable), then the
  # next, and last the variables no row of the class observes
  ref_parts <- function(miss, class, i, donors) {
    p <- miss[i, ]
    if (donors == "variable") return(lapply(which(p), function(k) seq_len(ncol(miss)) == k))
    q <- miss[class == class[i], , drop = FALSE]
    if (donors == "complete" || any(rowSums(q[, p, drop = FALSE]) == 0)) return(list(p))
    rest <- p & colSums(!q) > 0
    out <- list()
    while (any(rest)) {
      cand <- !q & matrix(rest, nrow(q), ncol(q), byrow = TRUE)
      size <- rowSums(cand)
      top <- cand[size == max(size), , drop = FALSE]
      key <- apply(top, 1L, function(s) paste(as.integer(s), collapse = ""))
      s <- top[order(key, decreasing = TRUE)[1L], ]
      out <- c(out, list(s))
      rest <- rest & !s
    }
    if (any(p & colSums(!q) == 0)) out <- c(out, list(p & colSums(!q) == 0))
    out
  }
  ref_pool <- function(miss, class, i, s, donors) {
    use <- if (donors == "complete") rep(TRUE, ncol(miss)) else s
    which(class == class[i] & rowSums(miss[, use, drop = FALSE]) == 0)
  }
  set.seed(3)
  for (v in c(1L, 4L, 7L, 70L)) {
    # one large class (filtered on its own), many small ones (in chunks)
    n <- if (v == 70L) 300L else 900L
    class <- c(rep(1L, n %/% 2L), sample(2:60, n - n %/% 2L, replace = TRUE))
    class <- match(class, unique(sample(class)))
    miss <- matrix(runif(n * v) < if (v == 70L) 0.05 else 0.3, n, v)
    rec <- which(rowSums(miss) > 0)
    for (donors in c("pattern", "complete", "variable")) {
      p <- donor_pools(miss, class, donors)
      parts <- lapply(rec, function(i) ref_parts(miss, class, i, donors))
      row <- rep(rec, lengths(parts))
      parts <- unlist(parts, recursive = FALSE)
      label <- paste(v, "variables,", donors)
      expect_identical(p$recipients, row, label = label)
      expect_identical(p$pool_class[p$rec_pool], class[row], label = label)
      expect_identical(unname(split(p$pool_miss[p$rec_pool, , drop = FALSE], seq_along(row))),
                       parts, label = label)
      expect_false(anyDuplicated(cbind(p$pool_class, p$pool_miss)) > 0)
      want <- Map(function(i, s) ref_pool(miss, class, i, s, donors), row, parts)
      expect_identical(p$pools[p$rec_pool], want, label = label)
      lay <- pool_layout(miss, class, donors)
      expect_identical(empty_pools(lay), lengths(p$pools) == 0L, label = label)
      # the (class, pattern) pairs hashed rather than looked up by key
      expect_identical(pool_layout(miss, class, donors, table_max = 0), lay, label = label)
    }
    # the paths of the pool builder agree, on fill sets of parts too
    lay <- pool_layout(miss, class, "pattern")
    paths <- list(list(), list(large = 1L), list(large = Inf, table_max = 0),
                  list(large = Inf, chunk = 1))
    out <- lapply(paths, function(a) {
      do.call(pattern_pools, c(list(lay$pid, lay$pat, lay$fill, class, max(class), lay$pool_class,
                                    lay$pool_pat), a))
    })
    for (o in out[-1L]) expect_identical(o, out[[1L]])
  }
})

test_that("pattern keys stay exact over many variables", {
  set.seed(4)
  for (v in c(30L, 31L, 140L)) {
    miss <- matrix(runif(300 * v) < 0.5, 300, v)
    miss <- miss[c(1:300, 1:300), ]
    miss[1L, ] <- TRUE
    key <- apply(miss, 1L, paste, collapse = "")
    expect_identical(pattern_ids(miss), match(key, unique(key)), label = paste(v, "variables"))
  }
})

test_that("pattern keys, missing cells and the fill by column equal their plain versions", {
  set.seed(7)
  for (it in 1:40) {
    n <- sample(0:60, 1L)
    v <- sample(1:18, 1L)
    miss <- matrix(runif(n * v) < runif(1L), n, v)
    # the direct table (up to 16 variables) against hashing the keys
    key <- apply(miss, 1L, paste, collapse = "")
    pid <- pattern_ids(miss)
    expect_identical(pid, match(key, unique(key)))
    expect_identical(first_rows(pid), which(!duplicated(pid)))
    expect_identical(missing_rows(miss), lapply(seq_len(v), function(k) which(miss[, k])))
    if (!n) next
    # donors from the pools (observed wherever their recipient misses);
    # NaN cells that are values stay
    data <- as.data.frame(matrix(rnorm(n * v), n, v))
    data[[1L]] <- as.integer(round(data[[1L]] * 10))
    for (k in seq_len(v)) data[[k]][miss[, k]] <- NA
    if (v > 1L) data[[2L]][!miss[, 2L]][1L] <- NaN
    dp <- donor_pools(miss, rep(1L, n), "complete")
    donor_of <- rep(NA_integer_, n)
    has <- lengths(dp$pools)[dp$rec_pool] > 0L
    donor_of[dp$recipients[has]] <- vapply(dp$pools[dp$rec_pool[has]], function(d) d[length(d)], 1L)
    want <- data
    for (i in which(!is.na(donor_of))) {
      for (k in which(miss[i, ])) want[[k]][i] <- data[[k]][donor_of[i]]
    }
    rows <- missing_rows(miss)
    expect_identical(fill_missing(data, seq_len(v), rows, lapply(rows, function(r) donor_of[r])), want)
  }
})
