# match_donors(), allocate_donors(), transfer_values().

big <- .Machine$double.xmax

# Greedy nearest available donor, served in `order`.
ref_match <- function(dist, limit, order = seq_len(ncol(dist))) {
  donor <- rep(NA_integer_, ncol(dist))
  for (c in order) {
    best <- big
    chosen <- NA_integer_
    for (j in seq_len(nrow(dist))) {
      d <- dist[j, c]
      if (limit[j] > 0 && !is.na(d) && d < best) {
        best <- d
        chosen <- j
      }
    }
    if (!is.na(chosen)) {
      donor[c] <- chosen
      limit[chosen] <- limit[chosen] - 1
    }
  }
  list(donor = donor, donor_limit = limit)
}

test_that("match_donors() serves recipients in order under donor limits", {
  dist <- rbind(c(1, 2, 3), c(1, 0.5, 3), c(2, 2, big))
  expect_identical(match_donors(dist, c(1, 1, Inf)),
                   list(donor = c(1L, 2L, NA), donor_limit = c(0, 0, Inf)))
  expect_identical(match_donors(dist, c(1, 1, Inf), order = 3:1),
                   list(donor = c(3L, 2L, 1L), donor_limit = c(0, 0, Inf)))
  expect_identical(match_donors(dist, c(1, 1, big), order = 3:1)$donor_limit, c(0, 0, Inf))
  # Unlimited donors: everyone takes the nearest.
  expect_identical(match_donors(dist)$donor, c(1L, 2L, 1L))
  # A column served three times keeps its last donor; left-out columns get NA.
  two <- rbind(rep(1, 4), rep(2, 4))
  expect_identical(match_donors(two, 1, order = c(4, 4, 4)),
                   list(donor = c(NA, NA, NA, 2L), donor_limit = c(0, 0)))
})

test_that("match_donors() agrees with the reference on random ties and limits", {
  set.seed(3)
  dist <- matrix(sample(c(1:4, NA, Inf, big), 8 * 12, replace = TRUE), 8)
  limit <- sample(c(0:2, Inf), 8, replace = TRUE)
  order <- sample(12)
  r <- match_donors(dist, limit, order)
  expect_identical(r, ref_match(dist, limit, order))
})

test_that("limits handed from one call to the next give the result of one call", {
  set.seed(4)
  dist <- matrix(sample(1:5, 40, replace = TRUE), 5)
  limit <- c(2, 1, Inf, 0, 3)
  whole <- match_donors(dist, limit)
  a <- match_donors(dist[, 1:3], limit)
  b <- match_donors(dist[, 4:8], a$donor_limit)
  expect_identical(c(a$donor, b$donor), whole$donor)
  expect_identical(b$donor_limit, whole$donor_limit)
})

test_that("match_donors() names by dimnames and takes column names as order", {
  dist <- matrix(c(3, 1, 2, 5), 2, dimnames = list(c("d1", "d2"), c("r1", "r2")))
  r <- match_donors(dist, 1, order = c("r2", "r1"))
  expect_identical(r, list(donor = c(r1 = 2L, r2 = 1L), donor_limit = c(d1 = 0, d2 = 0)))
  expect_identical(match_donors(matrix(1:4, 2))$donor, c(1L, 1L))
})

test_that("match_donors() with no donors or no recipients", {
  expect_identical(match_donors(matrix(numeric(), 0, 3)),
                   list(donor = rep(NA_integer_, 3), donor_limit = numeric()))
  expect_identical(match_donors(matrix(numeric(), 2, 0), c(1, 2)),
                   list(donor = integer(), donor_limit = c(1, 2)))
  expect_identical(match_donors(matrix(1, 2, 2), 0)$donor, c(NA_integer_, NA))
})

# Invariants that hold for every heuristic: what was allocated plus what is
# left equals what there was, on each row and column.
expect_conserves <- function(r, capacity, demand) {
  expect_true(all(r$allocation >= 0L))
  expect_equal(unname(rowSums(r$allocation) + r$capacity), capacity)
  expect_equal(unname(colSums(r$allocation) + r$demand), demand)
}

by_rows <- function(...) rbind(...)

test_that("allocate_donors() reproduces the hand-worked allocations", {
  cost <- by_rows(c(3, 1, 7, 4), c(2, 6, 5, 9), c(8, 3, 3, 2))
  cap <- c(30, 25, 45)
  dem <- c(20, 20, 30, 30)
  expect_identical(allocate_donors(cost, cap, dem, "vogel")$allocation,
                   by_rows(c(0L, 20L, 0L, 10L), c(20L, 0L, 5L, 0L), c(0L, 0L, 25L, 20L)))
  expect_identical(allocate_donors(cost, cap, dem, "matrix_minimum")$allocation,
                   by_rows(c(0L, 20L, 10L, 0L), c(20L, 0L, 5L, 0L), c(0L, 0L, 15L, 30L)))
  r <- allocate_donors(cost, c(3, 5, 7), c(4, 3, 4, 4), "modified_vogel")
  expect_identical(r$allocation, by_rows(c(0L, 3L, 0L, 0L), c(4L, 0L, 1L, 0L), c(0L, 0L, 3L, 4L)))
  expect_identical(r$capacity, c(0L, 0L, 0L))
  r <- allocate_donors(by_rows(c(4, 1, 3), c(2, 2, 1), c(3, 5, 2)), c(3, 4, 2), c(2, 3, 4),
                       "column_minimum")
  expect_identical(r$allocation, by_rows(c(0L, 3L, 0L), c(2L, 0L, 2L), c(0L, 0L, 2L)))
})

test_that("allocate_donors() breaks ties by the heuristics' own rules", {
  # Among equal costs or penalties the later row or column is served first,
  # and in Vogel's method a row before a column; each case shows it in the
  # result. (The hot deck puts first rows first on top of this.)
  ones <- matrix(1, 3, 2)
  cases <- list(
    #    heuristic          cost                             capacity  demand  allocation by rows
    list("vogel",          by_rows(c(4, 1, 1), c(3, 3, 1)), c(2, 1),  1,      by_rows(c(1, 1, 0), c(0, 0, 1))),
    list("vogel",          ones,                            1,        c(2, 1), by_rows(c(1, 0), c(1, 0), c(0, 1))),
    list("modified_vogel", ones,                            1,        1,      by_rows(c(0, 0), c(1, 0), c(0, 1))),
    list("matrix_minimum", ones,                            1,        1,      by_rows(c(0, 0), c(1, 0), c(0, 1))),
    list("column_minimum", by_rows(c(1, 2), c(1, 2), c(3, 2)), 1,     c(1, 2), by_rows(c(0, 1), c(1, 0), c(0, 1))))
  for (k in cases) {
    got <- allocate_donors(k[[2]], k[[3]], k[[4]], k[[1]])$allocation
    expect_identical(got, matrix(as.integer(k[[5]]), nrow(k[[5]])), label = k[[1]])
  }
})

test_that("unequal totals leave the rest, except for Vogel, which refuses", {
  cost <- by_rows(c(1, 2, 3), c(2, 1, 3), c(3, 3, 1))
  r <- allocate_donors(cost, 4, c(1, 2, 3), "modified_vogel")
  expect_identical(r$capacity, c(3L, 2L, 1L))
  expect_identical(r$demand, c(0L, 0L, 0L))
  r <- allocate_donors(by_rows(c(1, 2), c(3, 4)), 1, c(2, 3), "matrix_minimum")
  expect_identical(r$allocation, by_rows(c(1L, 0L), c(1L, 0L)))
  expect_identical(r$demand, c(0L, 3L))
  r <- allocate_donors(by_rows(c(1, 2), c(1, 2)), 1, c(3, 1), "column_minimum")
  expect_identical(r$demand, c(1L, 1L))
  expect_error(allocate_donors(by_rows(c(1, 5), c(9, 2)), c(2, 1), 1, "vogel"),
               class = "zelbrant_error")
})

test_that("every heuristic conserves units and serves DBL_MAX cells last", {
  set.seed(11)
  cost <- matrix(sample(1:9, 30, replace = TRUE), 5)
  cost[c(2, 9, 17)] <- big
  cap <- c(3, 0, 2, 4, 1)
  dem <- c(2, 1, 0, 3, 3, 1)
  for (m in c("vogel", "modified_vogel", "matrix_minimum", "column_minimum")) {
    r <- allocate_donors(cost, cap, dem, m)
    expect_conserves(r, cap, dem)
    expect_identical(r$allocation[2, ], rep(0L, 6), label = m)
    expect_identical(r$allocation[, 3], rep(0L, 5), label = m)
  }
  # DBL_MAX is usable when nothing else is left.
  r <- allocate_donors(matrix(c(big, 2), 1), 2, c(1, 1), "matrix_minimum")
  expect_identical(r$allocation, matrix(c(1L, 1L), 1))
})

test_that("allocate_donors() keeps dimnames and handles empty problems", {
  cost <- matrix(c(1, 2, 3, 4), 2, dimnames = list(c("a", "b"), c("x", "y")))
  r <- allocate_donors(cost, 1, 1, "vogel")
  expect_identical(dimnames(r$allocation), dimnames(cost))
  expect_named(r$capacity, c("a", "b"))
  expect_named(r$demand, c("x", "y"))
  for (m in c("vogel", "modified_vogel", "matrix_minimum", "column_minimum")) {
    expect_identical(allocate_donors(cost, 0, 0, m)$allocation,
                     matrix(0L, 2, 2, dimnames = dimnames(cost)), label = m)
    r <- allocate_donors(matrix(numeric(), 0, 2), numeric(), 0, m)
    expect_identical(r$allocation, matrix(integer(), 0, 2))
  }
  r <- allocate_donors(matrix(numeric(), 2, 0), c(1, 2), integer(), "modified_vogel")
  expect_identical(r$capacity, c(1L, 2L))
})

test_that("transfer_values() fills recipients' NA cells pair by pair", {
  x <- rbind(c(1, 10), c(NA, NA), c(3, NA), c(NA, 40), c(NA, NA))
  y <- transfer_values(x, c(2, 5, 3), c(1, 2, 4))
  expect_identical(y, rbind(c(1, 10), c(1, 10), c(3, 40), c(NA, 40), c(1, 10)))
  # NaN is passed on and kept; own donor and NA donors change nothing.
  z <- rbind(c(NaN, 1), c(NA, NaN), c(NA, NA))
  expect_identical(transfer_values(z, c(2, 3, 3), c(1, 3, 2)), rbind(c(NaN, 1), c(NaN, NaN), c(NaN, NaN)))
  expect_identical(transfer_values(z, 2, 2), z)
})

test_that("transfer_values() keeps storage type and names, and takes row names", {
  x <- matrix(c(1L, NA, 3L, NA), 2, dimnames = list(c("a", "b"), c("u", "v")))
  y <- transfer_values(x, "b", "a")
  expect_identical(y, matrix(c(1L, 1L, 3L, 3L), 2, dimnames = dimnames(x)))
  l <- matrix(c(TRUE, NA), 2)
  expect_identical(transfer_values(l, c(FALSE, TRUE), 1), matrix(c(TRUE, TRUE), 2))
  expect_identical(transfer_values(x, integer(), integer()), x)
})

test_that("the building blocks chain into a hot deck, leaving the data as it was", {
  x <- airquality[1:30, 1:4]
  x <- as.matrix(x)
  keep <- unserialize(serialize(x, NULL))
  complete <- which(rowSums(is.na(x)) == 0)
  incomplete <- which(rowSums(is.na(x)) > 0)
  d <- donor_distances(x, complete, incomplete)
  m <- match_donors(d, donor_limit = 2)
  y <- transfer_values(x, incomplete, complete[m$donor])
  expect_identical(x, keep)
  expect_false(anyNA(y))
  expect_true(all(table(m$donor) <= 2))
  expect_identical(y[complete, ], x[complete, ])
})

test_that("the native wrappers take double indices and counts as integers", {
  dist <- rbind(c(1, 2, 3), c(1, 0.5, 3), c(2, 2, 9))
  expect_identical(Zelbrant:::.nat_match(dist, c(2, 0, 1), c(1L, 1L, 5L)),
                   Zelbrant:::.nat_match(dist, c(2L, 0L, 1L), c(1, 1, 5)))
  expect_identical(Zelbrant:::.nat_match(dist, 2, c(1, 1, 1))$match, c(0L, 0L, 1L))
  x <- rbind(c(1, 10), c(2, NA), c(NA, 40), c(3, 30))
  expect_identical(Zelbrant:::.nat_transfer(x, c(1, 2), c(0, 3)),
                   rbind(c(1, 10), c(2, 10), c(3, 40), c(3, 30)))
  expect_identical(Zelbrant:::.nat_transfer(matrix(c(1L, NA)), 1, 0), matrix(c(1, 1)))
  cost <- rbind(c(3, 1, 7, 4), c(2, 6, 5, 9), c(8, 3, 3, 2))
  expect_identical(Zelbrant:::.nat_transport(cost, c(30, 25, 45), c(20, 20, 30, 30), "vogel"),
                   Zelbrant:::.nat_transport(matrix(as.integer(cost), 3), c(30, 25, 45),
                                             c(20, 20, 30, 30), "vogel"))
  for (h in c("vogel", "modified_vogel", "matrix_minimum", "column_minimum")) {
    expect_identical(Zelbrant:::.nat_transport(cost, c(30, 25, 45), c(20, 20, 30, 30), h),
                     Zelbrant:::.nat_transport(cost, c(30L, 25L, 45L), c(20L, 20L, 30L, 30L), h),
                     label = h)
  }
})
