# The data-set layer: classes of rows.

# Rows share a class when every class column holds the same value, NA (and
# NaN) counting as values; classes numbered by first appearance.
ref_class_ids <- function(data, by) {
  key <- do.call(paste, c(lapply(by, function(k) {
    v <- if (is.data.frame(data)) data[[k]] else data[, k]
    match(v, unique(v))
  }), sep = "\r"))
  match(key, unique(key))
}

test_that("class_ids() numbers classes by first appearance, natively and by match()", {
  set.seed(3)
  n <- 200
  d <- data.frame(a = sample(c(1, 2, NA, NaN, -0, 0), n, TRUE),
                  f = factor(sample(c("u", "v", NA), n, TRUE)),
                  s = sample(c("x", "y"), n, TRUE),
                  i = sample(c(-1L, 0L, NA), n, TRUE),
                  # values too far apart for a table by value
                  w = sample(c(-2000000000L, 2000000000L, NA), n, TRUE),
                  l = sample(c(TRUE, NA), n, TRUE), stringsAsFactors = FALSE)
  for (by in list(1, 2:3, c(4, 1, 6), 1:6, c(3, 3), 5)) {
    expect_identical(Zelbrant:::class_ids(d, by), ref_class_ids(d, by), label = toString(by))
  }
  # NaN as NA, for the methods that tell NaN apart themselves
  e <- d
  e$a[is.nan(e$a)] <- NA
  expect_identical(Zelbrant:::class_ids(d, c(1, 4), nan_na = TRUE), ref_class_ids(e, c(1, 4)))
  m <- as.matrix(d[c("a", "i")])
  expect_identical(Zelbrant:::class_ids(m, 1:2), ref_class_ids(m, 1:2))
  expect_identical(Zelbrant:::class_ids(d, integer()), rep(1L, n))
  expect_identical(Zelbrant:::class_ids(d[1, ], 1:6), 1L)
  expect_silent(expect_identical(Zelbrant:::class_ids(d[0, ], 1:6), integer()))
})
