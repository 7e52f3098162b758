# Nearest available donors over pools: the brute path against a plain
# recipient-by-recipient reference built on the distance entry itself, and
# every search path and thread count against the brute path, for every
# setting of k, ties, draws, limits and weights.

# Serves the recipients one at a time: distances of the pool's donors that
# still have uses left, the first of the smallest below DBL_MAX.
ref_match <- function(x, rec, rec_pool, pools, method, p, limit) {
  donor <- rep(NA_integer_, length(rec))
  for (i in seq_along(rec)) {
    d <- pools[[rec_pool[i]]]
    d <- d[limit[d] > 0]
    if (!length(d)) next
    dist <- Zelbrant:::.nat_dist(x, d - 1L, rec[i] - 1L, method, p)
    ok <- !is.na(dist) & dist < .Machine$double.xmax
    if (!any(ok)) next
    j <- which(ok & dist == min(dist[ok]))[1L]
    donor[i] <- d[j]
    limit[d[j]] <- limit[d[j]] - 1
  }
  list(donor = donor, limit = limit)
}

# A random problem: matching values from `levels` (few levels make many
# ties, repeated rows many equal points), NA, NaN and infinite cells; `nv`
# imputed variables missing at rate `miss` in `nk` classes, so that pattern
# pools overlap; recipients in a random order.
random_problem <- function(n, q, levels, na = 0.1, odd = 0.02, nv = 2L, miss = 0.3, nk = 1L,
                           limit = Inf, donors = "pattern", dup = 0, factor = 0L) {
  x <- matrix(sample(levels, n * q, replace = TRUE), n, q)
  if (dup > 0) {
    same <- runif(n) < dup
    x[same, ] <- matrix(x[1L, ], sum(same), q, byrow = TRUE)
  }
  x[runif(n * q) < na] <- NA
  x[runif(n * q) < odd] <- sample(c(NaN, Inf, -Inf), 1L)
  count <- NULL
  if (factor > 0L) {
    # a nominal variable of `factor` + 1 levels after the other columns: one
    # indicator column per level, NA together, only the first counted
    lev <- sample(factor + 1L, n, replace = TRUE)
    ind <- outer(lev, seq_len(factor + 1L), "==") * 0.5
    ind[runif(n) < na, ] <- NA
    x <- cbind(x, ind)
    count <- c(rep(1L, q), 1L, rep(0L, factor))
  }
  m <- matrix(runif(n * nv) < miss, n, nv)
  class <- sample(nk, n, replace = TRUE)
  lay <- pool_layout(m, class, donors)
  pool_of <- integer(n)
  pool_of[lay$recipients] <- lay$rec_pool
  rec <- lay$recipients[sample.int(length(lay$recipients))]
  lim <- if (identical(limit, Inf)) rep(Inf, n)
         else sample(c(limit, Inf), n, replace = TRUE, prob = c(rep(1, length(limit)), 0.5))
  list(x = x, rec = rec, rec_pool = pool_of[rec], dp = search_pools(lay, build_pools(lay)),
       limit = lim, class = class, lay = lay, count = count)
}

metrics <- list(list("absolute", 1), list("squared", 2), list("chebyshev", 1),
                list("power", 0.5), list("power", 1), list("power", 2), list("power", 3))

test_that("the brute path serves like the one-at-a-time reference, whatever the blocks", {
  set.seed(1)
  for (case in 1:12) {
    pr <- random_problem(sample(5:60, 1L), sample(1:4, 1L), levels = list(0:2, rnorm(40))[[case %% 2 + 1]],
                         limit = list(Inf, 0:2, 1)[[case %% 3 + 1]], nk = sample(1:3, 1L))
    m <- metrics[[case %% length(metrics) + 1L]]
    ref <- ref_match(pr$x, pr$rec, pr$rec_pool, pr$dp$pools, m[[1]], m[[2]], pr$limit)
    for (b in list(NULL, 1L, 3L, 1000L)) {
      got <- nn_match(pr$x, pr$rec, pr$rec_pool, pr$dp, m[[1]], m[[2]], pr$limit,
                      search = "brute", block_size = b)
      expect_identical(got[c("donor", "limit")], ref, info = paste(case, m[[1]], m[[2]], format(b)))
    }
  }
})

# The draw settings of the randomized comparisons.
draws <- list(list(k = 1L, ties = "first", draw = "uniform"),
              list(k = 1L, ties = "random", draw = "uniform"),
              list(k = 3L, ties = "first", draw = "uniform"),
              list(k = 4L, ties = "random", draw = "inverse"),
              list(k = 2L, ties = "first", draw = "inverse"),
              list(k = 6L, ties = "random", draw = "uniform"))

test_that("every search path and thread count gives the brute path's donors, limits and empty pools", {
  # (with counted columns, the brute path is the counted routine)
  set.seed(2)
  threads <- unique(c(1L, thread_count(2), thread_count(3)))
  for (case in 1:120) {
    m <- metrics[[case %% length(metrics) + 1L]]
    a <- draws[[case %% length(draws) + 1L]]
    lv <- switch(case %% 3 + 1, 0:2, round(rnorm(30), 1), rnorm(200))
    pr <- random_problem(sample(10:400, 1L), sample(1:6, 1L), levels = lv,
                         na = sample(c(0, 0.1, 0.3), 1L), odd = sample(c(0, 0, 0.01), 1L),
                         nv = sample(1:3, 1L), nk = sample(c(1L, 1L, 4L), 1L),
                         limit = list(Inf, 0:2, 1, 3)[[case %% 4 + 1]],
                         donors = if (case %% 7 == 0) "complete" else "pattern",
                         dup = sample(c(0, 0, 0.3), 1L), factor = sample(c(0L, 0L, 1L, 3L), 1L))
    u <- matrix(runif(2 * length(pr$rec)), 2L)
    w <- if (case %% 5 == 0) sample(0:3, nrow(pr$x), replace = TRUE)
    # survey weights, which weigh the draws alone
    mass <- if (case %% 3 == 1) stats::rexp(nrow(pr$x))
    ref <- nn_match(pr$x, pr$rec, pr$rec_pool, pr$dp, m[[1]], m[[2]], pr$limit, search = "brute",
                    k = a$k, ties = a$ties, draw = a$draw, u = u, weight = w, count = pr$count, mass = mass)
    for (path in c("tree", "scan", "auto")) {
      b <- list(NULL, 1L, 7L)[[sample(3L, 1L)]]
      th <- sample(threads, 1L)
      got <- nn_match(pr$x, pr$rec, pr$rec_pool, pr$dp[names(pr$dp) != "pools"], m[[1]], m[[2]],
                      pr$limit, search = path, block_size = b, k = a$k, ties = a$ties,
                      draw = a$draw, u = u, weight = w, threads = th, count = pr$count, mass = mass)
      expect_identical(got, ref, info = paste(case, m[[1]], m[[2]], path, format(b), th, a$k, a$ties,
                                              a$draw, !is.null(w), !is.null(mass)))
    }
  }
})

test_that("deep trees and many equal donors serve like the brute path", {
  # enough donors for trees many levels deep, few levels for many ties, and
  # rows repeated many times over (one point each)
  set.seed(3)
  for (case in 1:6) {
    m <- metrics[[c(1L, 2L, 3L, 6L, 1L, 2L)[case]]]
    a <- draws[[c(1L, 2L, 4L, 1L, 2L, 3L)[case]]]
    pr <- random_problem(4000L, 3L, levels = if (case %% 2) 0:4 else round(rnorm(50), 2),
                         na = 0.05, odd = 0.002, limit = list(Inf, 1)[[case %% 2 + 1]],
                         nv = 2L, miss = 0.2, nk = if (case > 4) 3L else 1L, dup = if (case > 2) 0.5 else 0)
    u <- matrix(runif(2 * length(pr$rec)), 2L)
    ref <- nn_match(pr$x, pr$rec, pr$rec_pool, pr$dp, m[[1]], m[[2]], pr$limit, search = "brute",
                    k = a$k, ties = a$ties, draw = a$draw, u = u)
    got <- nn_match(pr$x, pr$rec, pr$rec_pool, pr$dp, m[[1]], m[[2]], pr$limit, search = "tree",
                    k = a$k, ties = a$ties, draw = a$draw, u = u, threads = thread_count(3))
    expect_identical(got, ref, info = paste(case, m[[1]], m[[2]], a$k, a$ties))
  }
})

test_that("the draw rule picks the candidate its uniforms point at", {
  # candidates at distances 1 1 2 2 2 3 (rows 10 11 .. 15), one copy each
  d <- c(1, 1, 2, 2, 2, 3)
  rows <- c(15L, 11L, 12L, 13L, 14L, 10L)
  one <- rep(1, 6)
  cases <- list(
    # k = 1, first: the lowest row at the smallest distance, whatever u
    list(k = 1, ties = "first",  draw = "uniform", u = c(0.99, 0.99), w = one, row = 11L),
    # k = 1, random: copy floor(u2 x 2) of rows 11, 15
    list(k = 1, ties = "random", draw = "uniform", u = c(0.3, 0.49), w = one, row = 11L),
    list(k = 1, ties = "random", draw = "uniform", u = c(0.3, 0.5),  w = one, row = 15L),
    # k = 3, first: S = rows 11, 15 (weights 1, 1), block = first of 12, 13, 14
    list(k = 3, ties = "first",  draw = "uniform", u = c(0.2, 0.9),  w = one, row = 11L),
    list(k = 3, ties = "first",  draw = "uniform", u = c(0.5, 0.9),  w = one, row = 15L),
    list(k = 3, ties = "first",  draw = "uniform", u = c(0.7, 0.9),  w = one, row = 12L),
    # k = 3, random: the block is any of 12, 13, 14
    list(k = 3, ties = "random", draw = "uniform", u = c(0.7, 0.9),  w = one, row = 14L),
    # inverse: weights 1, 1 and 1 x 1/2 for the block, total 2.5
    list(k = 3, ties = "random", draw = "inverse", u = c(0.79, 0),   w = one, row = 15L),
    list(k = 3, ties = "random", draw = "inverse", u = c(0.81, 0),   w = one, row = 12L),
    # copies: row 11 counts twice, so k = 3 ends at distance 1, k = 4 takes
    # 11 (weight 2), 15 and one copy at distance 2
    list(k = 3, ties = "first",  draw = "uniform", u = c(0.9, 0.7),  w = c(1, 2, 1, 1, 1, 1), row = 15L),
    list(k = 3, ties = "first",  draw = "uniform", u = c(0.9, 0.6),  w = c(1, 2, 1, 1, 1, 1), row = 11L),
    list(k = 4, ties = "first",  draw = "uniform", u = c(0.6, 0),    w = c(1, 2, 1, 1, 1, 1), row = 15L),
    list(k = 4, ties = "first",  draw = "uniform", u = c(0.45, 0),   w = c(1, 2, 1, 1, 1, 1), row = 11L),
    list(k = 4, ties = "random", draw = "uniform", u = c(0.8, 0.5),  w = c(1, 2, 1, 1, 1, 1), row = 13L),
    # fewer than k copies in all: every candidate, the farthest as the block
    list(k = 9, ties = "first",  draw = "uniform", u = c(0.99, 0),   w = one, row = 10L),
    # survey weights (masses) of rows 15 11 12 13 14 10: 3 1 1 2 5 1
    # k = 1, random: rows 11, 15 by mass 1, 3 (u2 x 4 = 1.2 passes row 11)
    list(k = 1, ties = "random", draw = "uniform", u = c(0, 0.2),    w = one, mass = TRUE, row = 11L),
    list(k = 1, ties = "random", draw = "uniform", u = c(0, 0.3),    w = one, mass = TRUE, row = 15L),
    # k = 3, first: 11, 15 and the block 12 weigh 1, 3, 1 (total 5)
    list(k = 3, ties = "first",  draw = "uniform", u = c(0.1, 0.9),  w = one, mass = TRUE, row = 11L),
    list(k = 3, ties = "first",  draw = "uniform", u = c(0.5, 0.9),  w = one, mass = TRUE, row = 15L),
    list(k = 3, ties = "first",  draw = "uniform", u = c(0.9, 0.99), w = one, mass = TRUE, row = 12L),
    # k = 3, random: the block weighs 1 x 8 / 3 of 6 2/3; in it 12 13 14 by 1 2 5
    list(k = 3, ties = "random", draw = "uniform", u = c(0.59, 0.2), w = one, mass = TRUE, row = 15L),
    list(k = 3, ties = "random", draw = "uniform", u = c(0.61, 0.2), w = one, mass = TRUE, row = 13L),
    list(k = 3, ties = "random", draw = "uniform", u = c(0.61, 0.9), w = one, mass = TRUE, row = 14L),
    # k = 2, first, row 15 counting twice: the first two copies are 11 and
    # one of 15, masses 1 and 3 (u2 x 4 = 1.2 passes row 11)
    list(k = 2, ties = "first",  draw = "uniform", u = c(0, 0.2),    w = c(2, 1, 1, 1, 1, 1), mass = TRUE, row = 11L),
    list(k = 2, ties = "first",  draw = "uniform", u = c(0, 0.3),    w = c(2, 1, 1, 1, 1, 1), mass = TRUE, row = 15L),
    # k = 3, row 15 three times: 11 and two copies of 15 weigh 1 + 2 x 3 = 7
    list(k = 3, ties = "first",  draw = "uniform", u = c(0, 0.1),    w = c(3, 1, 1, 1, 1, 1), mass = TRUE, row = 11L),
    list(k = 3, ties = "first",  draw = "uniform", u = c(0, 0.2),    w = c(3, 1, 1, 1, 1, 1), mass = TRUE, row = 15L)
  )
  mass <- c(3, 1, 1, 2, 5, 1)
  for (cs in cases) {
    got <- nn_draw_rule(d, rows, cs$w, cs$k, cs$ties, cs$draw, cs$u, if (isTRUE(cs$mass)) mass)
    expect_identical(got, cs$row, info = deparse(cs[c("k", "ties", "draw", "u", "mass")]))
  }
  # a donor at distance 0 takes all the weight of inverse draws
  expect_identical(nn_draw_rule(c(0, 1, 1), 1:3, c(1, 1, 1), 3, "first", "inverse", c(0.99, 0.99)), 1L)
})

test_that("the search library is reached only through its registration, beside the unregistered entries", {
  dlls <- getLoadedDLLs()
  search <- unclass(dlls[["ZelbrantSearch"]])
  expect_false(search[["dynamicLookup"]])
  expect_setequal(names(getDLLRegisteredRoutines("ZelbrantSearch")$.Call),
                  c("C_search_new", "C_search_reset", "C_search_serve", "C_search_order",
                    "C_search_limits", "C_search_empty", "C_search_free", "C_transport",
                    "C_class_hashes", "C_stream_keys", "C_stream_draws", "C_stream_shuffle",
                    "C_class_sums", "C_seq_carry", "C_fingerprint", "C_random_draws", "C_pmm_match",
                    "C_pmm_cross", "C_pmm_rss", "C_pmm_impute", "C_pmm_infinite", "C_pmm_missing",
                    "C_parts", "C_random_pool_sizes", "C_dist_counted", "C_missing_rows",
                    "C_class_codes", "C_class_pairs", "C_first_rows", "C_pattern_ids",
                    "C_layout_pairs", "C_class_rows"))
  # neither by the registered name nor by the C name
  expect_error(.Call("C_search_free", NULL, PACKAGE = "ZelbrantSearch"), "not available")
  expect_false(is.loaded("search_new_c", PACKAGE = "ZelbrantSearch"))
  expect_false(is.loaded("transport_c", PACKAGE = "ZelbrantSearch"))
  # the nineteen-entry library registers nothing and is looked up by name
  expect_true(unclass(dlls[["Zelbrant"]])[["dynamicLookup"]])
  expect_true(all(lengths(getDLLRegisteredRoutines("Zelbrant")) == 0L))

  skip_if(!nzchar(Sys.which("nm")) || .Platform$OS.type != "unix")
  exported <- function(lib) {
    f <- system.file("libs", paste0(lib, .Platform$dynlib.ext), package = "Zelbrant")
    out <- system2("nm", c("-D", "--defined-only", shQuote(f)), stdout = TRUE)
    # weak and unique symbols (template instantiations) are exported too
    sort(sub(".* ", "", grep(" [TDBRWVu] ", out, value = TRUE)))
  }
  expect_identical(exported("ZelbrantSearch"), "R_init_ZelbrantSearch")
  expect_length(exported("Zelbrant"), 19L)
  expect_false("R_init_Zelbrant" %in% exported("Zelbrant"))
})

test_that("batch runs print no progress bar, however long they take", {
  skip_if(interactive())
  # The bar waits two seconds before it shows; here it would show at once.
  ns <- asNamespace("Zelbrant")
  after <- ns$.progress_after
  unlockBinding(".progress_after", ns)
  assign(".progress_after", 0, envir = ns)
  on.exit({
    assign(".progress_after", after, envir = ns)
    lockBinding(".progress_after", ns)
  })
  expect_output(progress_meter(10, TRUE)(5), "=")
  for (search in c("brute", "tree")) {
    expect_silent(hotdeck_nn(airquality, search = search))
  }
})
