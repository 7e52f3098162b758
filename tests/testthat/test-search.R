# Nearest available donor over pools: every search path against a plain
# recipient-by-recipient reference built on the distance entry itself.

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

# A random problem: values from `levels` (few levels make many ties), NA,
# NaN and infinite cells, pools of random rows that overlap, recipients in a
# random order that may also be donors.
random_problem <- function(n, q, levels, na = 0.1, odd = 0.02, n_pools = 3L,
                           n_rec = n %/% 3L, limit = Inf) {
  x <- matrix(sample(levels, n * q, replace = TRUE), n, q)
  x[runif(n * q) < na] <- NA
  x[runif(n * q) < odd] <- sample(c(NaN, Inf, -Inf), 1L)
  pools <- lapply(seq_len(n_pools), function(k) sort(sample(n, sample(n, 1L))))
  rec <- sample(n, n_rec)
  rec_pool <- sample(n_pools, n_rec, replace = TRUE)
  lim <- if (identical(limit, Inf)) rep(Inf, n)
         else sample(c(limit, Inf), n, replace = TRUE, prob = c(rep(1, length(limit)), 0.5))
  list(x = x, rec = rec, rec_pool = rec_pool, pools = pools, limit = lim)
}

metrics <- list(list("absolute", 1), list("squared", 2), list("chebyshev", 1),
                list("power", 0.5), list("power", 1), list("power", 2), list("power", 3))

test_that("the brute path serves like the one-at-a-time reference, whatever the blocks", {
  set.seed(1)
  for (case in 1:12) {
    pr <- random_problem(sample(5:60, 1L), sample(1:4, 1L), levels = list(0:2, rnorm(40))[[case %% 2 + 1]],
                         limit = list(Inf, 0:2, 1)[[case %% 3 + 1]], n_pools = sample(1:4, 1L))
    m <- metrics[[case %% length(metrics) + 1L]]
    ref <- ref_match(pr$x, pr$rec, pr$rec_pool, pr$pools, m[[1]], m[[2]], pr$limit)
    for (b in list(NULL, 1L, 3L, 1000L)) {
      got <- nn_match(pr$x, pr$rec, pr$rec_pool, pr$pools, m[[1]], m[[2]], pr$limit,
                      search = "brute", block_size = b)
      expect_identical(got, ref, info = paste(case, m[[1]], m[[2]], format(b)))
    }
  }
})

test_that("the tree and scan paths give the brute path's donors and limits", {
  set.seed(2)
  for (case in 1:60) {
    m <- metrics[[case %% length(metrics) + 1L]]
    lv <- switch(case %% 3 + 1, 0:2, round(rnorm(30), 1), rnorm(200))
    pr <- random_problem(sample(10:400, 1L), sample(1:6, 1L), levels = lv,
                         na = sample(c(0, 0.1, 0.3), 1L), odd = sample(c(0, 0, 0.01), 1L),
                         limit = list(Inf, 0:2, 1, 3)[[case %% 4 + 1]], n_pools = sample(1:5, 1L))
    ref <- nn_match(pr$x, pr$rec, pr$rec_pool, pr$pools, m[[1]], m[[2]], pr$limit, search = "brute")
    for (path in c("tree", "scan", "auto")) {
      for (b in list(NULL, 1L, 7L)) {
        got <- nn_match(pr$x, pr$rec, pr$rec_pool, pr$pools, m[[1]], m[[2]], pr$limit,
                        search = path, block_size = b)
        expect_identical(got, ref, info = paste(case, m[[1]], m[[2]], path, format(b)))
      }
    }
  }
})

test_that("deep trees serve like the brute path, ties and used-up donors included", {
  # enough donors for trees many levels deep, few levels for many ties
  set.seed(3)
  for (case in 1:4) {
    m <- metrics[[c(1L, 2L, 3L, 6L)[case]]]
    pr <- random_problem(4000L, 3L, levels = if (case %% 2) 0:4 else round(rnorm(50), 2),
                         na = 0.05, odd = 0.002, limit = list(Inf, 1)[[case %% 2 + 1]],
                         n_pools = 2L, n_rec = 1500L)
    ref <- nn_match(pr$x, pr$rec, pr$rec_pool, pr$pools, m[[1]], m[[2]], pr$limit, search = "brute")
    got <- nn_match(pr$x, pr$rec, pr$rec_pool, pr$pools, m[[1]], m[[2]], pr$limit, search = "tree")
    expect_identical(got, ref, info = paste(case, m[[1]], m[[2]]))
  }
})

test_that("the search library is reached only through its registration, beside the unregistered entries", {
  dlls <- getLoadedDLLs()
  search <- unclass(dlls[["ZelbrantSearch"]])
  expect_false(search[["dynamicLookup"]])
  expect_setequal(names(getDLLRegisteredRoutines("ZelbrantSearch")$.Call),
                  c("C_search_new", "C_search_serve", "C_search_order", "C_search_limits", "C_search_free",
                    "C_transport", "C_class_hashes", "C_stream_keys", "C_stream_draws", "C_stream_shuffle",
                    "C_class_sums", "C_seq_carry", "C_fingerprint", "C_random_draws", "C_pmm_match",
                    "C_parts", "C_dist_counted"))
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
    sort(sub(".* ", "", grep(" [TD] ", out, value = TRUE)))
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
