# hotdeck_alloc(): how allocations become donors. The heuristics themselves
# are tested with the native entries; here what matters is the set-up of the
# cost matrix, capacities and demands, and the reading of the result.

heuristics <- c("vogel", "modified_vogel", "matrix_minimum", "column_minimum")

donors_of <- function(x) {
  rec <- imputation(x)
  rec$donor[!duplicated(rec$row)][order(unique(rec$row))]
}

# One matching variable with distinct distances: recipients at 1.1, 5.2,
# 9.4, donors at 1, 2, 5, 9, 10.
alloc_fixture <- data.frame(v = c(NA, NA, NA, 10, 20, 50, 90, 100),
                            x = c(1.1, 5.2, 9.4, 1, 2, 5, 9, 10))

test_that("with enough capacity each recipient gets its nearest donor", {
  want <- c(4L, 6L, 7L)
  for (h in c("modified_vogel", "matrix_minimum", "column_minimum")) {
    got <- hotdeck_alloc(alloc_fixture, "v", "x", heuristic = h, capacity = 3)
    expect_identical(donors_of(got), want, label = h)
    expect_identical(got$v[1:3], c(10, 50, 90), label = h)
  }
})

test_that("capacities bound how often a donor serves", {
  set.seed(4)
  d <- data.frame(v = c(rep(NA, 6), 1:10), x = c(runif(6, 0, 2), runif(10, 0, 10)))
  for (h in heuristics) {
    got <- hotdeck_alloc(d, "v", "x", heuristic = h)
    expect_false(anyNA(got$v), label = h)
    expect_false(anyDuplicated(imputation(got)$donor) > 0, label = h)
  }
  # a capacity per row: only rows 7 and 8 may give, three units each
  cap <- c(rep(0, 8), rep(0, 8))
  cap[7:8] <- 3
  got <- hotdeck_alloc(d, "v", "x", heuristic = "matrix_minimum", capacity = cap)
  expect_true(all(imputation(got)$donor %in% 7:8))
  expect_true(all(table(imputation(got)$donor) <= 3))
})

test_that("Vogel balances unequal totals with a dummy, or stops with balance = FALSE", {
  vogel <- function(...) hotdeck_alloc(alloc_fixture, "v", "x", heuristic = "vogel", ...)
  expect_error(vogel(balance = FALSE),
               "`capacity` must be units that add up, over the donors of each allocation problem.*not 5 units for a demand of 3")
  # equal totals need no dummy
  cap <- c(0, 0, 0, 1, 0, 1, 1, 0)
  expect_identical(donors_of(vogel(capacity = cap, balance = FALSE)), c(4L, 6L, 7L))
  # surplus: a dummy recipient takes the spare units, every recipient is served
  expect_false(anyNA(vogel()$v))
  # short supply: a dummy donor serves one recipient, which stays missing
  cap <- c(0, 0, 0, 1, 0, 1, 0, 0)
  expect_error(vogel(capacity = cap, balance = FALSE), "not 2 units for a demand of 3")
  expect_warning(got <- vogel(capacity = cap), "1 of 3 missing cells stay missing")
  expect_identical(sum(is.na(got$v)), 1L)
  expect_true(all(imputation(got)$donor %in% c(4L, 6L, NA)))
})

test_that("Vogel on unequal totals comes close to the least total distance", {
  skip_if_not_installed("lpSolve")
  # A dummy at distance 0 distorts every penalty: 33% above the optimum here.
  a <- Zelbrant:::donor_check(airquality, NULL, NULL, "absolute", NULL, NULL, "sd", NULL)
  s <- Zelbrant:::donor_build(airquality, a)
  s$donors <- which(complete.cases(airquality))
  cost <- donor_distances(s$x, s$donors, s$recipients)
  opt <- lpSolve::lp.transport(cost, "min", rep("<=", nrow(cost)), rep(1, nrow(cost)),
                               rep("=", ncol(cost)), rep(1, ncol(cost)))$objval
  got <- imputation(hotdeck_alloc(airquality, scale = "sd", heuristic = "vogel",
                                  donors = "complete"))
  got <- got[!duplicated(got$row), ]
  total <- sum(cost[cbind(match(got$donor, s$donors), match(got$row, s$recipients))])
  expect_lt(total / opt, 1.05)
})

test_that("pattern pools serve data without a complete row, capacities shared across patterns", {
  # row 1 misses a, row 2 misses b; rows 3 and 4 are complete, row 3 the
  # nearest to both
  d <- data.frame(a = c(NA, 2, 3, 4), b = c(1, NA, 3, 4), x = c(1, 1.2, 1.1, 5))
  # the pattern of row 1 comes first and uses up row 3; row 2 then takes the
  # nearest row observed in b that has a unit left, row 1
  expect_identical(donors_of(hotdeck_alloc(d, c("a", "b"), "x", capacity = 1)), c(3L, 1L))
  expect_identical(donors_of(hotdeck_alloc(d, c("a", "b"), "x", capacity = 2)), c(3L, 3L))
  # by default each problem has capacity enough for its recipients
  expect_identical(donors_of(hotdeck_alloc(d, c("a", "b"), "x")), c(3L, 3L))
  # complete donors only, one problem: row 3 is 0.1 from both, a hair
  # nearer to row 2, which takes it
  expect_identical(donors_of(hotdeck_alloc(d, c("a", "b"), "x", donors = "complete", capacity = 1)), c(4L, 3L))
  # no complete row at all
  d2 <- d[1:2, ]
  expect_warning(got <- hotdeck_alloc(d2, c("a", "b"), "x", donors = "complete"), "No missing cell could be filled")
  expect_identical(imputation(got)$filled, c(FALSE, FALSE))
  expect_identical(donors_of(hotdeck_alloc(d2, c("a", "b"), "x")), c(2L, 1L))
})

test_that("ties go to the first donor and recipient in every heuristic, as a plain reference has it", {
  # recipients 1 and 2 at 0, donors 3 to 7 all at distance 1
  d <- data.frame(x = c(0, 0, 1, 1, 1, 1, 1), y = c(NA, NA, 10, 20, 30, 40, 50))
  for (h in heuristics) {
    expect_identical(donors_of(hotdeck_alloc(d, "y", "x", heuristic = h, ties = "first", capacity = 1)),
                     c(3L, 4L), label = h)
  }
  second <- function(v) if (length(v) > 1L) sort(v)[2L] else v
  ref_problem <- function(x, d, r, cap, dem, h) {
    cost <- outer(x[d], x[r], function(a, b) abs(b - a))
    cost[is.na(cost)] <- .Machine$double.xmax
    nd <- length(d)
    nr <- length(r)
    if (h == "vogel" && sum(cap) > sum(dem)) {
      cost <- cbind(cost, apply(cost, 1L, second))
      dem <- c(dem, sum(cap) - sum(dem))
    } else if (h == "vogel" && sum(cap) < sum(dem)) {
      cost <- rbind(cost, apply(cost, 2L, second))
      cap <- c(cap, sum(dem) - sum(cap))
    }
    f <- switch(h, vogel = first_vogel, modified_vogel = first_modvogel,
                matrix_minimum = first_matmin, column_minimum = first_colmin)
    # units that went to pairs without a distance are spent but give no
    # donor; what the dummy recipient took stays with the donors
    a <- f(cost, cap, dem)[seq_len(nd), seq_len(nr), drop = FALSE]
    left <- as.integer(cap[seq_len(nd)] - rowSums(a))
    a[cost[seq_len(nd), seq_len(nr), drop = FALSE] >= .Machine$double.xmax] <- 0L
    donor <- apply(a, 2L, function(u) if (any(u > 0)) d[which.max(u)] else NA_integer_)
    list(donor = as.integer(donor), left = left)
  }
  set.seed(19)
  for (it in 1:150) {
    n <- sample(3:12, 1L)
    x <- sample(c(0, 1, 1, 2, NA), n, replace = TRUE)
    d <- sort(sample(n, sample(1:(n - 1L), 1L)))
    r <- sample(setdiff(seq_len(n), d))
    cap <- sample(1:3, length(d), replace = TRUE)
    dem <- sample(1:2, length(r), replace = TRUE)
    s <- list(x = matrix(x), method = "absolute", p = 1, count = NULL)
    for (h in heuristics) {
      got <- allocate_problem(s, d, r, cap, dem, h, TRUE)
      expect_identical(got, ref_problem(x, d, r, cap, dem, h), label = paste(it, h))
    }
  }
})

test_that("the default capacity serves every recipient of a pool; capacity = 1 says when it runs out", {
  # six recipients, two donors: each donor gets ceiling(6 / 2) = 3 units
  d <- data.frame(y = c(NA, NA, NA, NA, NA, NA, 1, 2), x = c(1, 2, 3, 4, 5, 6, 1.5, 5.5))
  for (h in heuristics) {
    got <- hotdeck_alloc(d, "y", "x", heuristic = h, seed = 1)
    expect_false(anyNA(got$y), label = h)
    expect_identical(as.vector(table(imputation(got)$donor)), c(3L, 3L), label = h)
  }
  expect_warning(got <- hotdeck_alloc(d, "y", "x", capacity = 1),
                 "4 of 6 missing cells stay missing (see `imputation()`): the pool's donors have no `capacity` left (4 cells, 4 recipients).",
                 fixed = TRUE)
  # random ties by default, reproducible from the seed or the session
  expect_identical(hotdeck_alloc(d, "y", "x", seed = 3), hotdeck_alloc(d, "y", "x", seed = 3))
  set.seed(9)
  a <- hotdeck_alloc(d, "y", "x")
  set.seed(9)
  expect_identical(hotdeck_alloc(d, "y", "x"), a)
})
