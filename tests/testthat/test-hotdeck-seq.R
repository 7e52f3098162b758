# hotdeck_seq() against a plain loop down the rows that keeps the last
# observed value of each class.

# NaN is missing unless `nan_value`, when it is an observed value.
na_only <- function(v, nan_value = FALSE) {
  if (nan_value && is.double(v)) is.na(v) & !is.nan(v) else is.na(v)
}

ref_seq <- function(v, class = rep(1L, length(v)), start = NULL, nan_value = FALSE) {
  class <- match(class, unique(class))
  last <- rep(NA_integer_, max(class))
  donor <- rep(NA_integer_, length(v))
  out <- v
  for (i in seq_along(v)) {
    k <- class[i]
    if (na_only(v[i], nan_value)) {
      if (!is.na(last[k])) {
        out[i] <- v[last[k]]
        donor[i] <- last[k]
      } else if (!is.null(start)) {
        out[i] <- start
      }
    } else {
      last[k] <- i
    }
  }
  list(value = out, donor = donor)
}

seq_fixture <- function() {
  data.frame(
    num = c(NA, 1.5, NA, NaN, NA, 3, NA, NA),
    int = c(4L, NA, NA, 5L, NA, NA, 6L, NA),
    lgl = c(NA, TRUE, FALSE, NA, NA, NA, TRUE, NA),
    fac = factor(c("b", NA, "a", NA, NA, "c", NA, NA), levels = c("c", "b", "a")),
    chr = c(NA, "p", NA, "q", NA, NA, "r", NA),
    cls = c("u", "v", "u", NA, "v", NA, "u", "v"),
    num_cls = c(2.5, 2.5, 2.5, NA, 2.5, NA, 1, 2.5),
    stringsAsFactors = FALSE)
}

fill_cols <- c("num", "int", "lgl", "fac", "chr")

test_that("each column takes the last observed value above it, within classes of any type", {
  d <- seq_fixture()
  d0 <- d
  class_sets <- list(NULL, "cls", "num_cls", c("cls", "num_cls"))
  for (by in class_sets) {
    cls <- if (is.null(by)) rep(1L, nrow(d)) else interaction(lapply(d[by], addNA), drop = TRUE)
    got <- suppressWarnings(hotdeck_seq(d, fill_cols, by = by))
    rec <- imputation(got)
    for (v in fill_cols) {
      want <- ref_seq(d[[v]], cls)
      label <- paste(v, "by", paste(by, collapse = "+"))
      expect_identical(got[[v]], want$value, label = label)
      expect_identical(rec$donor[rec$variable == v], want$donor[na_only(d[[v]])],
                       label = label)
    }
    got <- suppressWarnings(hotdeck_seq(d, "num", by = by, nan = "value"))
    want <- ref_seq(d$num, cls, nan_value = TRUE)
    expect_identical(got$num, want$value)
    expect_identical(imputation(got)$donor, want$donor[na_only(d$num, TRUE)])
    expect_identical(got[setdiff(names(d), fill_cols)], d[setdiff(names(d), fill_cols)])
  }
  expect_identical(d, d0)
})

test_that("random runs of missing cells across classes carry what the plain loop carries", {
  # runs that cross class boundaries once the rows are lined up by class,
  # classes that begin with missing cells, NaN in a class column (NA there)
  set.seed(11)
  for (it in 1:60) {
    n <- sample(1:90, 1L)
    g <- sample(c(1, 2, 3, NA, NaN), n, TRUE, prob = c(4, 3, 1, 1, 1))[seq_len(n)]
    v <- rnorm(n)
    v[runif(n) < runif(1L)] <- NA
    d <- data.frame(g = g, v = v)
    for (by in list(NULL, "g")) {
      cls <- if (is.null(by)) rep(1L, n) else match(ifelse(is.na(g), -1, g), unique(ifelse(is.na(g), -1, g)))
      got <- suppressWarnings(hotdeck_seq(d, "v", by = by))
      want <- ref_seq(v, cls)
      label <- sprintf("iteration %d, by %s", it, if (is.null(by)) "none" else by)
      expect_identical(got$v, want$value, label = label)
      expect_identical(imputation(got)$donor, want$donor[is.na(v)], label = label)
    }
  }
})

test_that("start values fill the leading cells of each column or class", {
  d <- seq_fixture()
  start <- list(0, 0L, FALSE, "a", "s")
  got <- hotdeck_seq(d, fill_cols, start = start)
  for (k in seq_along(fill_cols)) {
    v <- fill_cols[k]
    expect_identical(got[[v]], ref_seq(d[[v]], start = start[[k]])$value, label = v)
  }
  expect_identical(vapply(got[fill_cols], function(v) sum(na_only(v)), 1L), rep(0L, 5), ignore_attr = TRUE)
  # an NA start leaves that column's leading cells missing; one value serves all
  expect_warning(got <- hotdeck_seq(d, c("num", "int"), start = list(NA, 9L), by = "cls"), "stay missing")
  expect_identical(got$int, ref_seq(d$int, addNA(d$cls), start = 9L)$value)
  expect_identical(hotdeck_seq(d, c("num", "int"), start = 7)$int, ref_seq(d$int, start = 7L)$value)
})

test_that("leading missing cells without a start value stay missing and are reported", {
  d <- data.frame(x = c(NA, NA, 1, NA), g = c(1, 2, 1, 2))
  expect_warning(got <- hotdeck_seq(d, "x"), "2 of 3 missing cells stay missing")
  expect_identical(got$x, c(NA, NA, 1, 1))
  expect_identical(imputation(got)$filled, c(FALSE, FALSE, TRUE))
  expect_warning(got <- hotdeck_seq(d, "x", by = "g"), "No missing cell could be filled")
  expect_identical(got$x, d$x)
})

test_that("matrices keep their storage type and dimnames", {
  m <- matrix(c(NA, 2L, NA, 4L, NA, NA), 3, dimnames = list(NULL, c("a", "b")))
  got <- hotdeck_seq(m, start = c(-1L, -2L))
  expect_identical(typeof(got), "integer")
  expect_identical(dimnames(got), dimnames(m))
  expect_identical(as.vector(got), c(-1L, 2L, 2L, 4L, 4L, 4L))
  l <- cbind(a = c(TRUE, NA, FALSE, NA))
  expect_identical(unname(hotdeck_seq(l)[, 1]), c(TRUE, TRUE, FALSE, FALSE))
})

test_that("start values keep each column's type, NaN is no start, and the whole integer range is allowed", {
  d <- data.frame(i = c(NA, 1L), l = c(NA, TRUE), s = c(NA, "a"), f = factor(c(NA, "x")))
  expect_warning(got <- hotdeck_seq(d, start = NaN), "No missing cell could be filled")
  expect_identical(strip(got), d)
  expect_identical(imputation(got)$filled, rep(FALSE, 4))
  m <- matrix(c(NA, 1L), 2)
  expect_identical(typeof(suppressWarnings(hotdeck_seq(m, start = NaN))), "integer")
  for (s in c(.Machine$integer.max, -.Machine$integer.max)) {
    expect_identical(hotdeck_seq(data.frame(i = c(NA, 1L)), start = s)$i, c(as.integer(s), 1L))
  }
  expect_identical(hotdeck_seq(d, "i", start = 2)$i, c(2L, 1L))
})
