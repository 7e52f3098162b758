# donor_distances() against hand-worked values and a slow R reference.

big <- .Machine$double.xmax

# Terms summed in variable order in double precision, scaled by ncol / m.
ref_dist <- function(x, donors, recipients, method, p = 1) {
  usable <- function(v) !(is.na(v) & !is.nan(v))
  d <- matrix(0, length(donors), length(recipients))
  for (i in seq_along(recipients)) for (j in seq_along(donors)) {
    a <- x[recipients[i], ]
    b <- x[donors[j], ]
    use <- usable(a) & usable(b)
    ad <- abs(a[use] - b[use])
    d[j, i] <- if (!any(use)) big else switch(method,
      chebyshev = Reduce(function(m, v) if (!is.na(v) && v > m) v else m, ad, 0),
      absolute  = ncol(x) * Reduce(`+`, ad, 0) / sum(use),
      squared   = ncol(x) * Reduce(`+`, ad * ad, 0) / sum(use),
      power     = ncol(x) * Reduce(`+`, ad^p, 0) / sum(use))
  }
  d
}

worked <- rbind(c(1, 2, 3), c(2, NA, 5), c(4, 6, NA), c(NA, NA, NA), c(0.5, 1.5, 10))

test_that("the four metrics give the hand-worked distances", {
  cases <- list(
    list("absolute",  NULL, c(10.5, 6, 12)),
    list("squared",   NULL, c(37.5, 12, 48.75)),
    list("power",     3,    c(136.5, 24, 201)),
    list("power",     1,    c(10.5, 6, 12)),
    list("chebyshev", NULL, c(4, 2, 4.5))
  )
  for (case in cases) {
    d <- donor_distances(worked, c(1, 2, 5), c(3, 4), case[[1]], case[[2]])
    expect_identical(d, matrix(c(case[[3]], big, big, big), 3,
                               dimnames = list(c("1", "2", "5"), c("3", "4"))),
                     label = case[[1]])
  }
})

test_that("random data with NA and NaN match the reference in every metric", {
  set.seed(7)
  x <- matrix(round(rnorm(120), 2), 20)
  x[sample(120, 30)] <- NA
  x[c(5, 47)] <- NaN
  donors <- c(1:12, 3)
  recipients <- c(13:20, 1)
  for (m in c("absolute", "squared", "chebyshev")) {
    expect_equal(unname(donor_distances(x, donors, recipients, m)),
                 ref_dist(x, donors, recipients, m), label = m)
  }
  for (p in c(0, 0.5, 3, 1.0000001)) {
    expect_equal(unname(donor_distances(x, donors, recipients, "power", p)),
                 ref_dist(x, donors, recipients, "power", p), label = p)
  }
})

test_that("rows are chosen by number, logical vector or name, and label the result", {
  x <- worked
  rownames(x) <- letters[1:5]
  d <- donor_distances(x, c("a", "b", "e"), "c")
  expect_identical(dimnames(d), list(c("a", "b", "e"), "c"))
  expect_identical(d, donor_distances(x, c(1, 2, 5), 3))
  expect_identical(d, donor_distances(x, c(TRUE, TRUE, FALSE, FALSE, TRUE), letters[1:5] == "c"))
  expect_identical(unname(donor_distances(x, 1:3, 1:3, "abs")),
                   unname(donor_distances(x, 1:3, 1:3, "absolute")))
  xi <- matrix(c(1L, 4L, NA, 2L, 6L, 3L), 3)
  expect_identical(donor_distances(xi, 1:2, 3), donor_distances(xi + 0, 1:2, 3))
})

test_that("edge cases of the metrics", {
  # No variables at all, a NaN difference, a zero difference with p < 0.
  expect_identical(unname(donor_distances(matrix(numeric(), 2, 0), 1, 2)), matrix(big))
  x <- rbind(c(NaN, NA), c(1, 2))
  expect_identical(unname(donor_distances(x, 2, 1, "chebyshev")), matrix(0))
  expect_identical(unname(donor_distances(x, 2, 1)), matrix(NaN))
  expect_identical(unname(donor_distances(rbind(1, 1), 1, 2, "power", -1)), matrix(Inf))
})

test_that("empty selections give empty matrices", {
  expect_identical(dim(donor_distances(worked, integer(), 1:2)), c(0L, 2L))
  expect_identical(dim(donor_distances(worked, 1:2, rep(FALSE, 5))), c(2L, 0L))
  expect_identical(dim(donor_distances(worked[0, ], integer(), integer())), c(0L, 0L))
})

test_that("the native wrapper takes double row indices as integers", {
  # A double index read as an int would be a different row (or out of range).
  x <- matrix(c(1, 2, 3))
  expect_identical(Zelbrant:::.nat_dist(x, c(0, 1), 2, "absolute"), matrix(c(2, 1), 2))
  xi <- matrix(c(1L, 4L, NA, 2L, 6L, 3L), 3)
  for (m in c("absolute", "squared", "power", "chebyshev")) {
    expect_identical(Zelbrant:::.nat_dist(xi, c(0, 1), 2, m, 3L),
                     Zelbrant:::.nat_dist(xi + 0, 0:1, 2L, m, 3), label = m)
  }
})
