# The random number streams: the generator's known answers, class hashes
# from the classes' own values, and streams that are independent across
# seeds, imputations, tags and classes. Statistical checks are chi-square
# tests at the 0.001 level on fixed seeds.

test_that("the generator gives Philox4x32-10's known answers", {
  # counter (item, draw, imputation, attempt), key, and the first two words
  # of the output, from the generator's published test vectors
  kat <- list(
    list(ctr = c(0, 0, 0, 0),                                 key = c(0, 0),
         out = c(0x6627e8d5, 0xe169c58d)),
    list(ctr = rep(0xffffffff, 4),                            key = rep(0xffffffff, 2),
         out = c(0x408f276d, 0x41c83b0e)),
    list(ctr = c(0x243f6a88, 0x85a308d3, 0x13198a2e, 0x03707344), key = c(0xa4093822, 0x299f31d0),
         out = c(0xd16cfe09, 0x94fdcceb)))
  as_int <- function(x) as.integer(ifelse(x >= 2^31, x - 2^32, x))
  for (k in kat) {
    st <- matrix(as_int(c(k$key, k$ctr[3])), 1)
    want <- (k$out[1] * 2^21 + floor(k$out[2] / 2^11)) * 2^-53
    expect_identical(stream_uniforms(st, k$ctr[1], k$ctr[2], k$ctr[4]), want)
  }
})

test_that("a class's hash comes from its values alone, in a canonical form", {
  h <- function(...) class_hashes(list(...), seq_along(..1))
  same <- function(a, b) expect_identical(h(a), h(b))
  # the same values at other positions and among other classes
  expect_identical(class_hashes(list(c("b", "a", "b"), c(2, 1, 2)), c(1L, 2L, 1L))[2, ],
                   h("a", 1)[1, ])
  same(factor(c("x", "y"), levels = c("y", "x")), c("x", "y"))
  same(c(1L, NA), c(1, NA))
  same(c(TRUE, FALSE), c(1, 0))
  same(-0, 0)
  same(iconv("caf\u00e9", "UTF-8", "latin1"), "caf\u00e9")
  same(as.Date("2020-01-02"), as.numeric(as.Date("2020-01-02")))
  # values that are not the same class
  x <- rbind(h(NA_real_), h(NaN), h(NA_character_), h("NA"), h(0), h("0"), h(""),
             class_hashes(list(c("a", "b"), c("a", "b")), 1:2)[1, ], h("ab", "b"), h("a", "bb"))
  expect_false(anyDuplicated(x) > 0)
  # one class and no column: the hash of the empty tuple
  expect_identical(dim(class_hashes()), c(1L, 2L))
})

test_that("draws are uniform and independent across seeds, imputations, tags, classes and items", {
  nd <- 10
  s <- 1:4000
  two <- class_hashes(list(c("a", "b")), 1:2)
  draw <- function(seed, hashes = class_hashes(), tag = "donor", m = 1L, row = 1L, item = 0) {
    vapply(seed, function(x) stream_sample(stream_keys(x, hashes, tag, m)[row, , drop = FALSE], nd, item), 1L)
  }
  base <- draw(s)
  expect_gt(suppressWarnings(stats::chisq.test(tabulate(base, nd))$p.value), 0.001)
  pairs <- list(
    "consecutive seeds"       = list(base[-length(s)], base[-1L]),
    "item 1 against the next seed's item 0" = list(draw(s[-length(s)], item = 1), base[-1L]),
    "imputations 1 and 2"     = list(draw(s, m = 2L, row = 1L), draw(s, m = 2L, row = 2L)),
    "tags"                    = list(base, draw(s, tag = "order")),
    "classes"                 = list(draw(s, two, row = 1L), draw(s, two, row = 2L)))
  for (nm in names(pairs)) {
    tab <- table(factor(pairs[[nm]][[1]], 1:nd), factor(pairs[[nm]][[2]], 1:nd))
    expect_gt(suppressWarnings(stats::chisq.test(tab)$p.value), 0.001, label = nm)
  }
  # shuffles: all six orders of three equally likely
  st <- stream_keys(1)
  perms <- vapply(0:5999, function(i) paste(stream_shuffle(st, 3, item = i), collapse = ""), "")
  expect_gt(stats::chisq.test(table(perms))$p.value, 0.001)
  expect_length(table(perms), 6L)
})

test_that("class positions count the rows of each class in row order", {
  expect_identical(class_positions(c(2L, 1L, 2L, 2L, 1L, 3L)), c(0L, 0L, 1L, 2L, 1L, 0L))
  expect_identical(class_positions(integer()), integer())
})

test_that("every seeded method keeps a class's draws when the other classes move", {
  # class "a" alone, after class "b", and before it: its draws in every
  # imputation, by its own row numbers, stay the same (unscaled matching,
  # since a scale comes from all the rows)
  set.seed(3)
  n <- 80
  d <- data.frame(g = rep(c("a", "b"), each = n / 2), x = round(rnorm(n), 1), y = rnorm(n), z = rnorm(n))
  d$y[sample(n, 20)] <- NA
  d$z[sample(n, 20)] <- NA
  calls <- list(
    random = function(e) hotdeck_random(e, c("y", "z"), by = "g", selection = "abb", m = 2, seed = 2),
    nn     = function(e) hotdeck_nn(e, c("y", "z"), "x", by = "g", scale = "none", k = 3, m = 2, seed = 2),
    alloc  = function(e) hotdeck_alloc(e, c("y", "z"), "x", by = "g", scale = "none", m = 2, seed = 2),
    pmm    = function(e) hotdeck_pmm(e, c("y", "z"), "x", by = "g", m = 2, seed = 2))
  draws_of_a <- function(f, e) {
    r <- imputation(suppressWarnings(f(e)))
    r <- r[e$g[r$row] == "a", ]
    rows <- which(e$g == "a")
    r <- data.frame(row = match(r$row, rows), variable = r$variable, donor = match(r$donor, rows), imp = r$.imp)
    r[order(r$imp, r$variable, r$row), ]
  }
  for (nm in names(calls)) {
    ref <- draws_of_a(calls[[nm]], d[d$g == "a", ])
    expect_identical(draws_of_a(calls[[nm]], d), ref, label = nm)
    expect_identical(draws_of_a(calls[[nm]], d[c(which(d$g == "b"), which(d$g == "a")), ]), ref, label = nm)
  }
})
