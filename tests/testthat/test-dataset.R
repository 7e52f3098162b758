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

test_that("class_ids() numbers classes by first appearance, on either path", {
  set.seed(3)
  n <- 200
  d <- data.frame(a = sample(c(1, 2, NA, NaN), n, TRUE),
                  f = factor(sample(c("u", "v", NA), n, TRUE)),
                  s = sample(c("x", "y"), n, TRUE),
                  i = sample(c(-1L, 0L, NA), n, TRUE),
                  l = sample(c(TRUE, NA), n, TRUE), stringsAsFactors = FALSE)
  sets <- list(1, 2:3, c(4, 1, 5), 1:5, c(3, 3))
  for (by in sets) {
    want <- ref_class_ids(d, by)
    expect_identical(Zelbrant:::class_ids(d, by), want, label = toString(by))
    expect_identical(Zelbrant:::class_ids(d, by, key_max = 0), want, label = toString(by))
  }
  m <- as.matrix(d[c("a", "i")])
  expect_identical(Zelbrant:::class_ids(m, 1:2, key_max = 0), ref_class_ids(m, 1:2))
  expect_identical(Zelbrant:::class_ids(d, integer()), rep(1L, n))
  expect_identical(Zelbrant:::class_ids(d[1, ], 1:5, key_max = 0), 1L)
})
