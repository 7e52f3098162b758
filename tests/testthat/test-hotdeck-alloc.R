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
               "`capacity` must be a vector adding up to the total demand \\(3\\).*not one adding up to 5")
  # equal totals need no dummy
  cap <- c(0, 0, 0, 1, 0, 1, 1, 0)
  expect_identical(donors_of(vogel(capacity = cap, balance = FALSE)), c(4L, 6L, 7L))
  # surplus: a dummy recipient takes the spare units, every recipient is served
  expect_false(anyNA(vogel()$v))
  # short supply: a dummy donor serves one recipient, which stays missing
  cap <- c(0, 0, 0, 1, 0, 1, 0, 0)
  expect_error(vogel(capacity = cap, balance = FALSE), "total demand")
  expect_warning(got <- vogel(capacity = cap), "1 of 3 missing cells stay missing")
  expect_identical(sum(is.na(got$v)), 1L)
  expect_true(all(imputation(got)$donor %in% c(4L, 6L, NA)))
})

test_that("Vogel on unequal totals comes close to the least total distance", {
  skip_if_not_installed("lpSolve")
  # A dummy at distance 0 distorts every penalty: 33% above the optimum here.
  a <- Zelbrant:::donor_check(airquality, NULL, NULL, "absolute", NULL, NULL, "sd", NULL)
  s <- Zelbrant:::donor_build(airquality, a)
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
  expect_identical(donors_of(hotdeck_alloc(d, c("a", "b"), "x")), c(3L, 1L))
  expect_identical(donors_of(hotdeck_alloc(d, c("a", "b"), "x", capacity = 2)), c(3L, 3L))
  # complete donors only, one problem: row 3 is 0.1 from both, and the tie
  # goes to the later recipient
  expect_identical(donors_of(hotdeck_alloc(d, c("a", "b"), "x", donors = "complete")), c(4L, 3L))
  # no complete row at all
  d2 <- d[1:2, ]
  expect_warning(got <- hotdeck_alloc(d2, c("a", "b"), "x", donors = "complete"), "No missing cell could be filled")
  expect_identical(imputation(got)$filled, c(FALSE, FALSE))
  expect_identical(donors_of(hotdeck_alloc(d2, c("a", "b"), "x")), c(2L, 1L))
})
