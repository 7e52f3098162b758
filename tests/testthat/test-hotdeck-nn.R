# hotdeck_nn() against a slow, obvious R version: serve recipients one by
# one, scan every donor of the class (observed where the recipient misses, or
# complete), take the strictly nearest available one.

ref_nn <- function(data, vars, match_on, method = "absolute", p = 1, limit = Inf,
                   served = NULL, class = rep(1L, nrow(data)), donors = "pattern") {
  x <- as.matrix(data[match_on])
  storage.mode(x) <- "double"
  miss <- is.na(as.matrix(data[vars]))
  rec <- which(rowSums(miss) > 0)
  if (is.null(served)) served <- rec
  lim <- rep_len(limit, nrow(data))
  donor <- rep(NA_integer_, nrow(data))
  for (r in served) {
    best <- Inf
    need <- if (donors == "pattern") miss[r, ] else rep(TRUE, ncol(miss))
    for (d in which(rowSums(miss[, need, drop = FALSE]) == 0)) {
      if (class[d] != class[r] || lim[d] <= 0) next
      ok <- !is.na(x[r, ]) & !is.na(x[d, ])
      if (!any(ok)) next
      a <- abs(x[r, ok] - x[d, ok])
      dist <- switch(method,
                     absolute = ncol(x) * sum(a) / sum(ok),
                     squared = ncol(x) * sum(a^2) / sum(ok),
                     power = ncol(x) * sum(a^p) / sum(ok),
                     chebyshev = max(a))
      if (dist < best) {
        best <- dist
        donor[r] <- d
      }
    }
    if (!is.na(donor[r])) lim[donor[r]] <- lim[donor[r]] - 1
  }
  out <- data
  for (v in vars) {
    m <- is.na(out[[v]]) & !is.na(donor)
    out[[v]][m] <- data[[v]][donor[m]]
  }
  list(data = out, donor = donor)
}

# Small whole-number data: many tied distances, so tie-breaking shows.
nn_fixture <- function(n = 40, seed = 3) {
  set.seed(seed)
  d <- data.frame(a = sample(1:6, n, TRUE), b = sample(1:6, n, TRUE),
                  c = sample(1:6, n, TRUE) * 1.5, e = sample(1:6, n, TRUE),
                  g = sample(c("x", "y", "z"), n, TRUE))
  for (v in c("a", "b", "c", "e")) d[[v]][sample(n, n %/% 6)] <- NA
  d$a <- as.double(d$a)
  d
}

strip <- function(x) {
  attr(x, "imputation") <- NULL
  x
}

test_that("hot deck matches the reference across metrics, limits, orders and classes", {
  d <- nn_fixture()
  vars <- c("a", "b", "c", "e")
  rec <- which(rowSums(is.na(d[vars])) > 0)
  cases <- list(
    list(args = list(),                                        ref = list()),
    list(args = list(method = "squared"),                      ref = list(method = "squared")),
    list(args = list(method = "power", p = 3),                 ref = list(method = "power", p = 3)),
    list(args = list(method = "chebyshev"),                    ref = list(method = "chebyshev")),
    list(args = list(donor_limit = 1),                         ref = list(limit = 1)),
    list(args = list(donor_limit = 2, method = "chebyshev"),   ref = list(limit = 2, method = "chebyshev")),
    list(args = list(donor_limit = 1, order = rev(seq_len(40))), ref = list(limit = 1, served = rev(rec))),
    list(args = list(by = "g"),                                ref = list(class = match(d$g, unique(d$g)))),
    list(args = list(by = "g", donor_limit = 1),               ref = list(class = match(d$g, unique(d$g)), limit = 1))
  )
  for (cs in cases) for (donors in c("pattern", "complete")) {
    # the tight limits within classes leave some recipients unserved
    got <- suppressWarnings(do.call(hotdeck_nn, c(list(d, variables = vars, match_on = vars, donors = donors, scale = "none",
                                                       ties = "first"), cs$args)))
    want <- do.call(ref_nn, c(list(d, vars, vars, donors = donors), cs$ref))
    label <- paste(donors, deparse(cs$args))
    expect_identical(strip(got), want$data, label = label)
    rows <- imputation(got)$row
    expect_identical(imputation(got)$donor, want$donor[rows], label = label)
  }
})

test_that("pattern pools on a hand-made fixture: shared donors, limits across patterns", {
  # rows 1, 5 miss b; rows 2, 4 miss a; rows 3, 6 are complete
  d <- data.frame(a = c(1,  NA, 3, NA,  5,   6),
                  b = c(NA, 2,  3, 4,   NA,  6),
                  x = c(1,  2,  5, 5.2, 4.9, 9))
  donors_of <- function(...) {
    rec <- imputation(hotdeck_nn(d, c("a", "b"), "x", ...))
    rec$donor[order(rec$row)]
  }
  # recipients 1, 2, 4, 5 in row order; row 3 is nearest to both 4 and 5
  expect_identical(donors_of(),                                  c(2L, 1L, 3L, 3L))
  # a donor's uses count across patterns: 4 takes row 3, so 5 takes row 4
  expect_identical(donors_of(donor_limit = 1),                   c(2L, 1L, 3L, 4L))
  expect_identical(donors_of(donor_limit = 1, order = 6:1),      c(2L, 1L, 5L, 3L))
  expect_identical(donors_of(donors = "complete"),               c(3L, 3L, 3L, 3L))
  expect_identical(donors_of(donors = "complete", donor_limit = 2), c(3L, 3L, 6L, 6L))
  got <- hotdeck_nn(d, c("a", "b"), "x", donor_limit = 1)
  expect_identical(got$a, c(1, 1, 3, 3, 5, 6))
  expect_identical(got$b, c(2, 2, 3, 4, 4, 6))
})

test_that("pattern pools equal a brute-force reference over patterns, limits, orders and classes", {
  # per recipient in serving order: the eligible rows of its class with
  # uses left, their distances from donor_distances(), the first smallest
  ref_pattern <- function(x, miss, class, served, method, p, limit) {
    donor <- rep(NA_integer_, nrow(x))
    for (r in served) {
      d <- which(class == class[r] & limit > 0 & rowSums(miss[, miss[r, ], drop = FALSE]) == 0)
      dist <- if (length(d)) donor_distances(x, d, r, method, p) else double()
      ok <- which(dist < .Machine$double.xmax)
      if (!length(ok)) next
      donor[r] <- d[ok][which.min(dist[ok])]
      limit[donor[r]] <- limit[donor[r]] - 1
    }
    donor
  }
  set.seed(21)
  n <- 160
  d <- data.frame(a = round(rnorm(n), 1), b = round(rnorm(n), 1), c = sample(1:5, n, TRUE),
                  e = round(runif(n), 2), m = rnorm(n), g = sample(c("u", "v", "w"), n, TRUE))
  for (v in c("a", "b", "c", "e")) d[[v]][sample(n, 30)] <- NA
  d$m[sample(n, 10)] <- NA
  vars <- c("a", "b", "c", "e")
  match_on <- c("a", "b", "m")
  miss <- is.na(as.matrix(d[vars]))
  x <- as.matrix(d[match_on])
  rec <- which(rowSums(miss) > 0)
  expect_gt(nrow(unique(miss[rec, ])), 6)
  perm <- sample(n)
  cases <- list(
    list(method = "absolute"),
    list(method = "squared", donor_limit = 1),
    list(method = "power", p = 1.5, donor_limit = 2, order = perm),
    list(method = "chebyshev", donor_limit = 1, by = "g"),
    list(method = "absolute", donor_limit = sample(0:2, n, TRUE), by = "g", order = "random", seed = 9),
    list(method = "squared", by = "g", block_size = 3)
  )
  for (cs in cases) {
    got <- suppressWarnings(do.call(hotdeck_nn, c(list(d, vars, match_on, scale = "none", ties = "first"), cs)))
    served <- if (is.numeric(cs$order)) perm[perm %in% rec]
              else if (identical(cs$order, "random")) rec[random_order(cs$seed, length(rec))]
              else rec
    class <- if (is.null(cs$by)) rep(1L, n) else match(d$g, unique(d$g))
    limit <- rep_len(if (is.null(cs$donor_limit)) Inf else cs$donor_limit, n)
    want <- ref_pattern(x, miss, class, served, cs$method, cs$p, limit)
    label <- deparse(cs)
    expect_identical(imputation(got)$donor, want[imputation(got)$row], label = label)
    for (v in vars) {
      fill <- is.na(d[[v]]) & !is.na(want)
      expect_identical(got[[v]][fill], d[[v]][want[fill]], label = label)
    }
  }
})

test_that("a random order is reproducible from the seed and leaves the session's stream alone", {
  d <- nn_fixture()
  vars <- c("a", "b", "c", "e")
  rec <- which(rowSums(is.na(d[vars])) > 0)
  set.seed(99)
  before <- .Random.seed
  got <- hotdeck_nn(d, vars, vars, scale = "none", donor_limit = 1, order = "random", seed = 7, ties = "first")
  expect_identical(.Random.seed, before)
  served <- rec[random_order(7, length(rec))]
  want <- ref_nn(d, vars, vars, limit = 1, served = served)
  expect_identical(strip(got), want$data)
  expect_identical(got, hotdeck_nn(d, vars, vars, scale = "none", donor_limit = 1, order = "random", seed = 7,
                                   ties = "first"))

  # a session without a stream yet gets none from a seeded call
  if (exists(".Random.seed", globalenv())) rm(".Random.seed", envir = globalenv())
  hotdeck_nn(d, vars, vars, order = "random", seed = 1)
  expect_false(exists(".Random.seed", globalenv()))
  set.seed(99)
})

test_that("blocks of any size give the result of one block", {
  set.seed(11)
  n <- 400
  d <- data.frame(a = round(rnorm(n), 1), b = round(rnorm(n), 1), c = sample(1:9, n, TRUE))
  for (v in names(d)) d[[v]][sample(n, 60)] <- NA
  d$c[rowSums(is.na(d)) == 3] <- 5L
  d$g <- sample(1:3, n, TRUE)
  settings <- list(list(donor_limit = 1, seed = 1), list(donor_limit = 2, order = "random", seed = 5),
                   list(donor_limit = 1, by = "g", order = "random", seed = 2),
                   list(donor_limit = Inf, method = "squared", seed = 3),
                   list(donor_limit = 1, ties = "first"))
  for (s in settings) {
    one <- do.call(hotdeck_nn, c(list(d, c("a", "b", "c")), s, block_size = n))
    for (b in c(1, 7, 64, 1000)) {
      blocked <- do.call(hotdeck_nn, c(list(d, c("a", "b", "c")), s, block_size = b))
      expect_identical(strip(blocked), strip(one), label = paste(deparse(s), "block", b))
      expect_identical(imputation(blocked), imputation(one))
    }
    expect_identical(strip(do.call(hotdeck_nn, c(list(d, c("a", "b", "c")), s))), strip(one))
  }
})

test_that("blocks shrink to fit 32-bit element counts", {
  blocks <- Zelbrant:::nn_block_rows
  expect_identical(blocks(1e5, 2e4, NULL), as.integer(floor(2^21 / 1e5)))
  expect_identical(blocks(10, 5, NULL), 5L)
  expect_identical(blocks(3e6, 1e6, 1e4), as.integer(floor(.Machine$integer.max / 3e6)))
  expect_true(blocks(.Machine$integer.max, 10, NULL) >= 1L)
})

test_that("pools built and served a part at a time give the donors of one call", {
  set.seed(8)
  n <- 300
  x <- matrix(round(rnorm(n * 3), 1), n, 3)
  x[sample(length(x), 60)] <- NA
  miss <- matrix(runif(n * 4) < 0.2, n, 4)
  class <- sample(1:5, n, replace = TRUE)
  lay <- pool_layout(miss, class, "pattern")
  served <- sample(lay$recipients)
  rp <- lay$rec_pool[match(served, lay$recipients)]
  limit <- rep(.Machine$double.xmax, n)
  whole <- nn_match(x, served, rp, search_pools(lay, build_pools(lay)), "squared", 1, limit,
                    search = "brute")
  for (cells in c(1, 100, 1000)) {
    parts <- nn_match_parts(x, served, rp, lay, "squared", 1, limit, NULL, cells = cells)
    expect_identical(parts$donor, whole$donor, label = paste("parts of", cells, "rows"))
    expect_identical(parts$empty, lengths(build_pools(lay)) == 0L)
  }
})

test_that("scaling and weights equal dividing and multiplying the matching columns first", {
  d <- nn_fixture()
  vars <- c("a", "b", "c", "e")
  x <- d
  f <- c(2, 0.5, 1, 3)
  for (k in seq_along(vars)) x[[vars[k]]] <- x[[vars[k]]] * f[k]
  got <- hotdeck_nn(d, vars, vars, weights = f, scale = "none", ties = "first")
  want <- ref_nn(x, vars, vars)
  expect_identical(imputation(got)$donor, want$donor[imputation(got)$row])

  s <- vapply(d[vars], function(v) sd(v, na.rm = TRUE), 1)
  r <- vapply(d[vars], function(v) diff(range(v, na.rm = TRUE)), 1)
  for (k in seq_along(vars)) x[[vars[k]]] <- d[[vars[k]]] / s[k]
  by_sd <- hotdeck_nn(d, vars, vars, scale = "sd", ties = "first")
  expect_identical(imputation(by_sd)$donor, ref_nn(x, vars, vars)$donor[imputation(by_sd)$row])
  for (k in seq_along(vars)) x[[vars[k]]] <- d[[vars[k]]] / r[k]
  by_range <- hotdeck_nn(d, vars, vars, scale = "range", ties = "first")
  expect_identical(imputation(by_range)$donor, ref_nn(x, vars, vars)$donor[imputation(by_range)$row])
})

test_that("every column type keeps its type, levels and attributes; the input is left alone", {
  d <- data.frame(
    x = c(1, 2, 3, 10, 11, 12),
    y = c(1L, NA, 3L, 4L, NA, 6L),
    f = factor(c("lo", "hi", NA, "hi", "lo", NA), levels = c("lo", "hi", "unused")),
    s = c("a", NA, "c", "d", "e", NA),
    l = c(TRUE, FALSE, NA, TRUE, NA, FALSE),
    t = as.Date("2020-01-01") + c(0, NA, 2, 3, 4, NA),
    stringsAsFactors = FALSE)
  attr(d, "note") <- "kept"
  attr(d$x, "units") <- "cm"
  d0 <- d
  got <- hotdeck_nn(d, match_on = "x")
  expect_identical(d, d0)
  expect_identical(lapply(got, class), lapply(d, class))
  expect_identical(levels(got$f), levels(d$f))
  expect_identical(attr(got, "note"), "kept")
  expect_identical(attr(got$x, "units"), "cm")
  expect_identical(rownames(got), rownames(d))
  expect_false(anyNA(got))
  # each takes the nearest row in x observed where it misses: 2 from 1
  # (tied with 3, the first wins), 3 from 2, 5 from 4 (tied with 6), 6 from 5
  expect_identical(imputation(got)$donor, c(1L, 4L, 2L, 5L, 1L, 5L, 2L, 4L, 1L, 5L))
  expect_identical(got$s, c("a", "a", "c", "d", "e", "e"))
  expect_identical(got$t, as.Date("2020-01-01") + c(0, 0, 2, 3, 4, 4))
  # complete donors: rows 1 and 4; x puts rows 2, 3 nearer to 1 and 5, 6 to 4
  expect_identical(imputation(hotdeck_nn(d, match_on = "x", donors = "complete"))$donor, rep(c(1L, 4L), 5))

  m <- matrix(c(1L, NA, 3L, 4L, 5L, 6L, NA, 8L), 4, dimnames = list(letters[1:4], c("u", "v")))
  attr(m, "source") <- "lab"
  gm <- hotdeck_nn(m)
  expect_identical(typeof(gm), "integer")
  expect_identical(attr(gm, "source"), "lab")
  expect_identical(dimnames(gm), dimnames(m))
  expect_identical(unname(gm[, "u"]), c(1L, 1L, 3L, 4L))
  expect_identical(unname(gm[, "v"]), c(5L, 6L, 8L, 8L))
})

test_that("recipients without a donor stay missing and are reported", {
  d <- data.frame(x = c(1, 2, NA, 4, 5), y = c(NA, 2, 3, NA, 5))
  # each donor used once: row 1 takes row 2, row 3 row 5 (rows 1 and 4 share
  # no matching value with it), and row 4 finds both used up
  expect_warning(got <- hotdeck_nn(d, donor_limit = 1), "1 of 3 missing cells stay missing")
  rec <- imputation(got)
  expect_identical(rec$row, c(3L, 1L, 4L))
  expect_identical(rec$donor, c(5L, 2L, NA))
  expect_identical(rec$filled, c(TRUE, TRUE, FALSE))
  expect_identical(got$y, c(2, 2, 3, NA, 5))
  # nothing reachable at all: a warning and the data back, so loops go on
  expect_warning(got <- hotdeck_nn(d, donor_limit = 0), "No missing cell could be filled")
  expect_identical(strip(got), d)
})

test_that("the warning says why cells stay missing, with counts", {
  # row 3: the only row of its class; row 5: no matching value; row 6: its
  # pool's donors have no matching value it has; row 4 takes row 2
  g <- data.frame(x = c(1, 2, NA, NA, NA, NA), z = c(1, 2, 3, 4, NA, 5),
                  w = c(1, 1, 1, 1, NA, NA), k = c("a", "a", "b", "a", "a", "c"))
  g <- rbind(g, data.frame(x = 7, z = NA, w = NA, k = "c"))
  expect_snapshot(got <- hotdeck_nn(g, "x", c("z", "w"), by = "k"))
  expect_identical(got$x, c(1, 2, NA, 2, NA, NA, 7))
  expect_snapshot(got <- hotdeck_nn(data.frame(a = c(NA, 2, 3), b = c(1, 2, 3)), donor_limit = 0))
  expect_snapshot(got <- hotdeck_nn(data.frame(a = c(NA, NA, 3), b = c(1, 2, NA)), donors = "complete"))
})

test_that("cells that no single donor has are filled part by part, or variable by variable", {
  # row 1 misses a, b and c, which no row has together: a and b come from
  # row 2, the only row with both, and c from row 3; row 4 misses b and c,
  # one each from rows 2 and 3 (b first: equal sets go to the earlier
  # variable)
  d <- data.frame(a = c(NA, 2, NA, 4), b = c(NA, 2, NA, NA), c = c(NA, NA, 3, NA),
                  x = c(1, 2, 3, 3.5))
  got <- hotdeck_nn(d, c("a", "b", "c"), "x", scale = "none")
  rec <- imputation(got)
  expect_identical(rec$row,   c(1L, 3L, 1L, 3L, 4L, 1L, 2L, 4L))
  expect_identical(rec$donor, c(2L, 2L, 2L, 2L, 2L, 3L, 3L, 3L))
  expect_false(anyNA(got))
  # each variable from its own pool: row 3 takes a from the nearer row 4
  var <- hotdeck_nn(d, c("a", "b", "c"), "x", scale = "none", donors = "variable")
  expect_identical(imputation(var)$donor, c(2L, 4L, 2L, 2L, 2L, 3L, 3L, 3L))
  expect_identical(var$a, c(2, 2, 4, 4))
  # a donor limit counts every part: rows 2 and 3 serve row 1's two parts
  # and nothing else
  expect_warning(lim <- hotdeck_nn(d, c("a", "b", "c"), "x", donor_limit = 1),
                 "5 of 8 missing cells stay missing (see `imputation()`): the pool's donors have no `donor_limit` left (5 cells, 3 recipients).", fixed = TRUE)
  expect_identical(imputation(lim)$donor, c(2L, NA, 2L, NA, NA, 3L, NA, NA))
  # the same parts for the random and allocation hot decks, which record a
  # donor per cell
  r <- imputation(hotdeck_random(d, c("a", "b", "c"), seed = 1))
  expect_identical(r$donor[c(1L, 3L, 6L)], c(2L, 2L, 3L))
  a <- imputation(hotdeck_alloc(d, c("a", "b", "c"), "x", capacity = 3))
  expect_identical(a$donor, rec$donor)
})

test_that("a variable that no row observes is skipped with one warning; the others are filled", {
  aq <- transform(airquality, z = NA_real_)
  expect_warning(got <- hotdeck_nn(aq), "Variable \"z\" is missing in every row and is skipped: its 153 cells stay missing.",
                 fixed = TRUE)
  expect_false(anyNA(got[names(airquality)]))
  expect_identical(sum(!imputation(got)$filled), 153L)
  for (f in list(function(d) hotdeck_random(d, seed = 1), function(d) hotdeck_alloc(d, capacity = 2),
                 function(d) hotdeck_nn(d, donors = "complete"))) {
    expect_warning(got <- f(aq), "\"z\" is missing in every row")
    expect_false(anyNA(got[names(airquality)]))
  }
})

test_that("NaN is missing by default; as a value it is transferred, and a NaN distance is never chosen", {
  d <- data.frame(x = c(1, NaN, 1.2, NA), y = c(1, 2, NaN, 5))
  # missing: rows 2 and 4 are recipients, NaN in y is skipped like NA
  got <- hotdeck_nn(d, "x", match_on = "y", scale = "none")
  expect_identical(got$x, c(1, 1, 1.2, 1))
  expect_identical(imputation(got)$donor, c(1L, 1L))
  # a NaN that nothing could fill comes back as NaN, reported as missing
  expect_warning(got <- hotdeck_nn(data.frame(x = c(NaN, NA, 1), y = c(1, NA, NA)), "x", match_on = "y"),
                 "No missing cell")
  expect_identical(got$x, c(NaN, NA, 1))
  expect_identical(imputation(got)$filled, c(FALSE, FALSE))

  got <- hotdeck_nn(d, "x", match_on = "y", scale = "none", nan = "value")
  # row 4 is nearest to row 3 (y 5 vs NaN is NaN, not a distance), so row 2
  expect_identical(imputation(got)$donor, 2L)
  expect_true(is.nan(got$x[4]))
})

test_that("data without missing cells comes back unchanged with an empty record", {
  got <- hotdeck_nn(cars)
  expect_identical(strip(got), cars)
  expect_identical(nrow(imputation(got)), 0L)
})

test_that("the default matching variables are every comparable column; a weight of 0 drops its variable", {
  # rows 1 and 4 miss every number: the factor still matches them, to the
  # first row of their own age group
  d <- data.frame(age = factor(c("young", "old", "young", "old", "young", "old")),
                  bmi = c(NA, 30, 21, NA, 22, 31), chl = c(NA, 200, 150, NA, 160, 210))
  rec <- imputation(hotdeck_nn(d, ties = "first"))
  expect_identical(rec$donor, c(3L, 2L, 3L, 2L))
  # a donor missing a weight-0 variable is not pushed away by the rescaling:
  # row 2 is nearer than row 3 on x1 alone
  w <- data.frame(y = c(NA, 1, 2), x1 = c(0, 1, 1.5), x2 = c(0, NA, 0))
  expect_identical(imputation(hotdeck_nn(w, "y", c("x1", "x2"), weights = c(1, 0), scale = "none"))$donor, 2L)
  expect_identical(imputation(hotdeck_nn(w, "y", c("x1", "x2"), scale = "none"))$donor, 3L)
  # counted columns: the tree gives the donors of the brute-force path
  set.seed(5)
  m <- data.frame(y = rnorm(300), x = rnorm(300), f = sample(c(letters[1:4], NA), 300, TRUE),
                  o = factor(sample(1:3, 300, TRUE), ordered = TRUE), t = Sys.Date() + sample(100, 300, TRUE))
  m$y[sample(300, 60)] <- NA
  m$x[sample(300, 30)] <- NA
  for (ties in c("first", "random")) {
    expect_identical(imputation(hotdeck_nn(m, search = "tree", ties = ties, seed = if (ties == "random") 1)),
                     imputation(hotdeck_nn(m, search = "brute", ties = ties, seed = if (ties == "random") 1)))
  }
  expect_false(anyNA(hotdeck_nn(m, "y")$y))
})

test_that("distances cannot overflow on finite values: huge weights or values give the same donors", {
  aq <- airquality
  big <- transform(aq, Wind = Wind * 2^1000, Temp = Temp * 2^1000)
  nn <- function(d, ...) imputation(hotdeck_nn(d, c("Ozone", "Solar.R"), c("Wind", "Temp"), seed = 1, ...))
  al <- function(d, ...) imputation(hotdeck_alloc(d, c("Ozone", "Solar.R"), c("Wind", "Temp"), seed = 1, ...))
  for (f in list(nn, al)) {
    for (m in c("absolute", "squared", "chebyshev")) {
      # weights whose distances overflow: their squares from 1e160, the
      # distances themselves near 1e305 (below that the weights stay as they
      # are, and rounding the weighted values may make or break a tie)
      huge <- if (m == "squared") 1e160 else 1e305
      expect_identical(f(aq, method = m, weights = c(huge, huge)), f(aq, method = m), label = m)
      expect_identical(f(aq, method = m, weights = c(1e300, 2e300)), f(aq, method = m, weights = c(0.5, 1)),
                       label = m)
      expect_identical(f(big, method = m, scale = "none"), f(aq, method = m, scale = "none"), label = m)
    }
    expect_true(all(f(big, method = "power", p = 3, scale = "none")$filled))
  }
})

test_that("the overflow shift reads the largest finite magnitude, whatever else a column holds", {
  cases <- list(
    list(x = c(1, 2^1010),                  shift = 11),
    list(x = c(Inf, -2^1010, NA, NaN, 0),   shift = 11),
    list(x = c(-Inf, 3, NA),                shift = 0),
    list(x = c(Inf, -Inf, NA, 0),           shift = 0)
  )
  for (k in cases) {
    expect_identical(overflow_shift(cbind(k$x, 1), c(1L, 1L), "chebyshev", 1), k$shift,
                     info = paste(k$x, collapse = " "))
  }
})

test_that("a class's draws depend on neither the other classes nor the threads", {
  set.seed(21)
  n <- 300
  d <- data.frame(x = round(rnorm(n), 1), y = rnorm(n), g = sample(c("a", "b", "c"), n, TRUE))
  d$y[sample(n, 90)] <- NA
  for (a in list(list(ties = "random"), list(k = 3, draw = "inverse"), list(k = 2, donor_limit = 1))) {
    # (scale "none": a spread over all rows would move with the other classes)
    args <- c(list(variables = "y", match_on = "x", by = "g", seed = 4, scale = "none"), a)
    all <- do.call(hotdeck_nn, c(list(d), args, threads = 1))
    # without class "a", the rows of "b" and "c" take the donors they took
    keep <- d$g != "a"
    part <- do.call(hotdeck_nn, c(list(d[keep, ]), args, threads = 1))
    got <- imputation(part)
    want <- imputation(all)
    want <- want[keep[want$row], ]
    expect_identical(which(keep)[got$row], want$row, label = deparse(a))
    expect_identical(which(keep)[got$donor], want$donor, label = deparse(a))
    # and the same for any number of threads
    expect_identical(imputation(do.call(hotdeck_nn, c(list(d), args, threads = 3))), imputation(all))
  }
})
