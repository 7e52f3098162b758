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
  got <- hotdeck_alloc(alloc_fixture, "v", "x", heuristic = "vogel", capacity = 3, balance = TRUE)
  expect_identical(donors_of(got), want)
})

test_that("capacities bound how often a donor serves", {
  set.seed(4)
  d <- data.frame(v = c(rep(NA, 6), 1:10), x = c(runif(6, 0, 2), runif(10, 0, 10)))
  for (h in heuristics) {
    got <- hotdeck_alloc(d, "v", "x", heuristic = h, balance = TRUE)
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

test_that("Vogel needs equal totals: an error naming `capacity`, or a dummy with balance = TRUE", {
  expect_error(hotdeck_alloc(alloc_fixture, "v", "x"),
               "`capacity` must be a vector adding up to the total demand \\(3\\).*not one adding up to 5")
  # equal totals need no dummy
  cap <- c(0, 0, 0, 1, 0, 1, 1, 0)
  expect_identical(donors_of(hotdeck_alloc(alloc_fixture, "v", "x", capacity = cap)), c(4L, 6L, 7L))
  # short supply: a dummy donor serves one recipient, which stays missing
  cap <- c(0, 0, 0, 1, 0, 1, 0, 0)
  expect_error(hotdeck_alloc(alloc_fixture, "v", "x", capacity = cap), "total demand")
  expect_warning(got <- hotdeck_alloc(alloc_fixture, "v", "x", capacity = cap, balance = TRUE),
                 "1 of 3 missing cells stay missing")
  expect_identical(sum(is.na(got$v)), 1L)
  expect_true(all(imputation(got)$donor %in% c(4L, 6L, NA)))
})

test_that("with demands above 1 a recipient takes the donor that gave it most, ties to the first row", {
  d <- data.frame(v = c(NA, 10, 20, 30), x = c(0, 1, 1, 3))
  # both tied donors give one unit each: the first row wins
  got <- hotdeck_alloc(d, "v", "x", heuristic = "matrix_minimum", demand = 2)
  expect_identical(imputation(got)$donor, 2L)
  # row 3 may give two units, row 2 one: row 3 gives most
  got <- hotdeck_alloc(d, "v", "x", heuristic = "column_minimum", capacity = c(0, 1, 2, 0), demand = 3)
  expect_identical(imputation(got)$donor, 3L)
  # demand 0 asks for nothing, so the cell stays missing
  d2 <- rbind(d, data.frame(v = NA, x = 2))
  expect_warning(got <- hotdeck_alloc(d2, "v", "x", heuristic = "matrix_minimum", demand = c(1, 0, 0, 0, 0)),
                 "1 of 2")
  # matrix minimum breaks the tie between rows 2 and 3 towards the later row
  expect_identical(got$v, c(20, 10, 20, 30, NA))
})

test_that("a pair without a usable variable is never a donor, even when allocated", {
  # row 5 matches only on z, which no donor has
  d <- data.frame(v = c(1, 2, 3, NA, NA), x = c(1, 2, 3, 2.1, NA), z = c(NA, NA, NA, NA, 1))
  for (h in c("modified_vogel", "matrix_minimum", "column_minimum")) {
    expect_warning(got <- hotdeck_alloc(d, "v", c("x", "z"), heuristic = h, capacity = 2), "1 of 2", label = h)
    expect_identical(got$v, c(1, 2, 3, 2, NA), label = h)
  }
})

test_that("classes are allocated separately and types are kept", {
  d <- data.frame(v = c(NA, 1L, 2L, NA, 3L, 4L), x = c(1, 1, 9, 9, 1, 9),
                  k = factor(c("a", "a", "a", "b", "b", "b")))
  got <- hotdeck_alloc(d, "v", "x", by = "k", heuristic = "column_minimum")
  expect_identical(got$v, c(1L, 1L, 2L, 4L, 3L, 4L))
  expect_identical(imputation(got)$donor, c(2L, 6L))
})
