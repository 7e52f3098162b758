# What the whole-data-set methods give back to base R, data.table and dplyr
# users: classes, keys, groups, NaN, empty and unfillable data, flags and
# formulas, the same way in every method.

methods <- list(
  nn    = function(d, ...) hotdeck_nn(d, ...),
  alloc = function(d, ...) hotdeck_alloc(d, heuristic = "matrix_minimum", ...),
  seq   = function(d, ...) hotdeck_seq(d, ...),
  rand  = function(d, ...) hotdeck_random(d, ..., seed = 1),
  mean  = function(d, ...) impute_mean(d, ...),
  pmm   = function(d, ...) hotdeck_pmm(d, ..., seed = 1)
)

test_that("NaN is missing in every method, and stays NaN where nothing fills it", {
  d <- data.frame(x = c(1, 2, 3, 4, NaN, 6, NA, 8), y = c(1, 2, 3, 4, 5, NaN, 7, NA))
  for (m in names(methods)) {
    got <- methods[[m]](d)
    expect_false(anyNA(got), label = m)
    rec <- imputation(got)
    expect_identical(rec$row, c(5L, 7L, 6L, 8L), label = m)
    expect_true(all(rec$filled), label = m)
    # taken as a value, NaN is left alone and is never a recipient's cell
    got <- methods[[m]](d, nan = "value")
    expect_true(is.nan(got$x[5]) && is.nan(got$y[6]), label = m)
    expect_identical(imputation(got)$row, c(7L, 8L), label = m)
  }
  # the carry-forward that tidyr::fill() and zoo::na.locf() give
  expect_identical(hotdeck_seq(data.frame(v = c(1, NaN, NA, 4, NA)))$v, c(1, 1, 1, 4, 4))
  # a NaN in a matching variable is skipped in distances, as NA is: row 3
  # is nearest to row 1 on y; with NaN as a value it has no distance to it
  d <- data.frame(x = c(10, 20, NA), y = c(1, 5, 1.5), z = c(NaN, 0, 0))
  expect_identical(imputation(hotdeck_nn(d, "x", scale = "none"))$donor, 1L)
  expect_identical(imputation(hotdeck_nn(d, "x", scale = "none", nan = "value"))$donor, 2L)
  # NaN elsewhere comes back as it was, in a matrix too
  m <- cbind(a = c(NA, 1, 2), b = c(NaN, NaN, 3))
  expect_warning(got <- hotdeck_seq(m, "b"), "2 of 2 missing cells|No missing cell")
  expect_identical(got, structure(m, imputation = attr(got, "imputation")))
})

test_that("zero rows, nothing missing and nothing fillable give the data back in every method", {
  empty <- data.frame(x = double(), y = double())
  full <- data.frame(x = c(1, 2), y = c(3, 4))
  none <- data.frame(x = c(NA_real_, NA), y = c(NA_real_, 1))
  for (m in names(methods)) {
    for (d in list(empty, full)) {
      got <- expect_silent(methods[[m]](d))
      expect_identical(strip(got), d, label = m)
      expect_identical(nrow(imputation(got)), 0L, label = m)
    }
    # the donor methods skip a variable that no row observes, with a warning
    # that names it
    expect_warning(got <- methods[[m]](none, "x"),
                   "No missing cell could be filled|\"x\" is missing in every row", label = m)
    expect_identical(strip(got), none, label = m)
    expect_identical(imputation(got)$filled, c(FALSE, FALSE), label = m)
  }
})

test_that("a formula names the variables, the matching variables and the classes", {
  a <- hotdeck_nn(airquality, Ozone + Solar.R ~ Wind + Temp | Month, seed = 1)
  b <- hotdeck_nn(airquality, c("Ozone", "Solar.R"), c("Wind", "Temp"), by = "Month", seed = 1)
  expect_identical(a, b)
  expect_identical(hotdeck_nn(airquality, . ~ Wind + Temp, seed = 2),
                   hotdeck_nn(airquality, match_on = c("Wind", "Temp"), seed = 2))
  expect_identical(hotdeck_alloc(airquality, Ozone ~ Wind, heuristic = "column_minimum", seed = 1),
                   hotdeck_alloc(airquality, "Ozone", "Wind", heuristic = "column_minimum", seed = 1))
  expect_identical(suppressWarnings(hotdeck_seq(airquality, Ozone ~ 1 | Month)),
                   suppressWarnings(hotdeck_seq(airquality, "Ozone", by = "Month")))
  expect_identical(impute_mean(airquality, ~ . | Month), impute_mean(airquality, by = "Month"))
})

test_that("impute_mean() takes means within classes, and a sum too large for a double", {
  d <- data.frame(g = c("a", "b", "a", "b", "b"), x = c(1, 10, NA, NA, 20), i = c(1L, 2L, NA, NA, 5L))
  got <- impute_mean(d, by = "g")
  expect_identical(got$x, c(1, 10, 1, 15, 20))
  expect_identical(got$i, c(1L, 2L, 1L, 4L, 5L))
  expect_identical(impute_mean(data.frame(x = c(1e308, 1e308, NA)))$x, rep(1e308, 3))
  expect_identical(impute_mean(data.frame(x = c(-1.5e308, 1e308, 1e308, NA)))$x[4], mean(c(-1.5e308, 1e308, 1e308)))
})

test_that("flag columns mark the filled cells and travel with the rows", {
  d <- data.frame(g = c(1, 1, 2), x = c(NA, 2, NA), y = c(1, NA, 3))
  for (m in c("nn", "seq", "mean", "rand")) {
    got <- suppressWarnings(methods[[m]](d, c("x", "y"), flags = TRUE))
    expect_identical(names(got), c("g", "x", "y", "x_imp", "y_imp"), label = m)
    rec <- imputation(got)
    expect_identical(which(got$x_imp), rec$row[rec$variable == "x" & rec$filled], label = m)
  }
  got <- suppressWarnings(hotdeck_seq(d, "x", flags = ".was_na"))
  expect_identical(got$x.was_na, c(FALSE, FALSE, TRUE))
})

test_that("a record that no longer matches its data is refused, not used", {
  x <- hotdeck_nn(airquality)
  rev_rows <- x
  rev_rows[] <- lapply(x, rev)
  filtered <- x
  filtered[] <- lapply(x, function(v) c(v[-1], v[1]))
  edited <- x
  edited$Ozone[imputation(x)$row[1]] <- -1
  for (y in list(rev_rows, filtered, edited)) {
    expect_error(imputation(y), "rows or values changed after the imputation", class = "zelbrant_error")
    expect_error(plot_imputation(y), "rows or values changed after the imputation", class = "zelbrant_error")
  }
  # columns added after the imputation leave it valid
  x$extra <- 1
  expect_identical(nrow(imputation(x)), 44L)
  skip_if_not_installed("dplyr")
  y <- dplyr::arrange(hotdeck_nn(airquality), Temp)
  expect_error(imputation(y), "rows or values changed", class = "zelbrant_error")
  expect_error(imputation(dplyr::filter(hotdeck_nn(airquality), Month > 5)), "rows or values changed")
})

test_that("data.table results are valid data.tables, with keys and indices that hold", {
  skip_if_not_installed("data.table")
  # data.table syntax needs a caller that data.table sees as aware of it
  dt <- function(expr) eval(substitute(expr), list2env(as.list(parent.frame()), parent = globalenv()))
  DT <- data.table::data.table(g = 1:6, v = c(10, NA, 30, NA, 50, NA))
  invisible(dt(DT[v == 30]))
  before <- data.table::copy(DT)
  r <- hotdeck_seq(DT)
  # a column that nothing filled is not shared with the input
  data.table::set(r, 2L, "g", 0L)
  expect_identical(DT, before)
  expect_identical(nrow(dt(r[v == 30])), 2L)
  expect_silent(dt(r[, w := 1]))
  expect_silent(dt(r[2, v := 0]))
  expect_identical(DT, before)
  # a key on a filled column is dropped, one on a column left alone is kept
  DK <- data.table::data.table(k = c(1, NA, 2, 2, NA, 3), u = 1:6, w = c(NA, 1, 2, 3, 4, 5))
  data.table::setkey(DK, k)
  data.table::setindex(DK, w)
  data.table::setindex(DK, u)
  r <- impute_mean(DK, "k")
  expect_null(data.table::key(r))
  expect_identical(nrow(dt(r[k == 2])), sum(r$k == 2))
  r <- impute_mean(DK, "w")
  expect_identical(data.table::key(r), "k")
  expect_identical(data.table::indices(r), "u")
  expect_identical(nrow(dt(r[J(2)])), 2L)
  expect_identical(dt(r[u == 1, w]), 3)
  expect_identical(nrow(imputation(r)), 1L)
  # flags as well, and the record holds for the flagged result
  r <- hotdeck_nn(DK, "w", match_on = "u", flags = TRUE)
  expect_silent(dt(r[, z := 2]))
  expect_identical(r$w_imp, is.na(DK$w))
  # several imputations: each data set a valid data.table
  mi <- hotdeck_random(DK, "w", m = 2, seed = 1)
  second <- complete_mi(mi, 2)
  expect_silent(dt(second[, z := 2]))
})

test_that("a data.table key or index goes when any column it covers is filled", {
  skip_if_not_installed("data.table")
  DT <- data.table::data.table(a = c(1, 1, 2, 2), b = c(1, NA, 3, 4), c = c(NA, 2, 3, 4))
  # cover:  the key or index columns; fill: the column imputed; kept: whether
  # it must survive
  cases <- list(
    list(cover = c("a", "b"), fill = "b", kept = FALSE),
    list(cover = c("b", "a"), fill = "b", kept = FALSE),
    list(cover = c("a", "b"), fill = "c", kept = TRUE))
  for (k in cases) {
    for (what in c("key", "index")) {
      x <- data.table::copy(DT)
      if (what == "key") data.table::setkeyv(x, k$cover) else data.table::setindexv(x, k$cover)
      r <- impute_mean(x, k$fill)
      got <- if (what == "key") data.table::key(r) else data.table::indices(r, vectors = TRUE)[[1L]]
      label <- sprintf("%s on %s, %s filled", what, paste(k$cover, collapse = ", "), k$fill)
      if (k$kept) expect_identical(got, k$cover, label = label) else expect_null(got, label = label)
    }
  }
})

test_that("grouped tibbles: the groups are the classes, and groups and class come back", {
  skip_if_not_installed("dplyr")
  skip_if_not_installed("tibble")
  g <- dplyr::group_by(tibble::tibble(g = c("a", "b", "a", "b"), v = c(1, 2, NA, NA)), g)
  got <- hotdeck_seq(g)
  expect_identical(got$v, c(1, 2, 1, 2))
  expect_s3_class(got, "grouped_df")
  expect_identical(dplyr::group_vars(got), "g")
  expect_identical(dplyr::group_rows(got), dplyr::group_rows(g))
  expect_identical(impute_mean(g)$v, c(1, 2, 1, 2))
  expect_identical(hotdeck_random(g, seed = 1)$v, c(1, 2, 1, 2))
  g2 <- dplyr::group_by(tibble::tibble(g = c("a", "b", "a", "b"), v = c(1, 2, NA, NA), x = 1:4), g)
  got <- hotdeck_nn(g2, "v", flags = TRUE)
  expect_identical(got$v, c(1, 2, 1, 2))
  expect_identical(got$v_imp, c(FALSE, FALSE, TRUE, TRUE))
  expect_identical(dplyr::group_vars(got), "g")
  expect_error(hotdeck_seq(g, by = "g"), "`by` must be NULL for a grouped data frame", class = "zelbrant_error")
  t <- dplyr::ungroup(g)
  expect_identical(class(hotdeck_seq(t)), class(t))
  expect_identical(hotdeck_seq(t)$v, c(1, 2, 2, 2))
})

test_that("scaling by the standard deviation does not overflow on large values", {
  # the nearest donor of row 3 is row 4, at any magnitude of x
  for (big in c(1, 1e150, 1e307)) {
    d <- data.frame(x = c(-1, 1, 0.1, 0.2) * big, y = c(1, 2, NA, 4))
    expect_identical(imputation(hotdeck_nn(d, "y"))$donor, 4L, label = format(big))
  }
})

test_that("factor and text matching variables count 0 or 1, Gower-style, in every metric", {
  # donors 1 (a, 1) and 2 (b, 2.5); recipients 3 (a, 2), 4 (b, 1.2), 5 (NA, 2.4)
  d <- data.frame(f = factor(c("a", "b", "a", "b", NA)), x = c(1, 2.5, 2, 1.2, 2.4),
                  y = c(10, 20, NA, NA, NA))
  donors <- function(...) imputation(hotdeck_nn(d, "y", scale = "none", ...))$donor
  # on x alone row 3 is nearer to row 2; the mismatch on f makes row 1 nearer
  expect_identical(donors(match_on = "x"), c(2L, 1L, 2L))
  expect_identical(donors(match_on = c("f", "x")), c(1L, 1L, 2L))
  expect_identical(donors(match_on = c("f", "x"), method = "squared"), c(1L, 1L, 2L))
  expect_identical(donors(match_on = c("f", "x"), method = "power", p = 3), c(1L, 1L, 2L))
  # a weight of 3 on f: row 4 (b) now prefers the other b, row 2
  expect_identical(donors(match_on = c("f", "x"), weights = c(3, 1)), c(1L, 2L, 2L))
  # the distances are those of the indicator columns, half a mismatch each
  got <- donor_distances(cbind(x = d$x, a = c(0.5, 0, 0.5, 0, NA), b = c(0, 0.5, 0, 0.5, NA)), 1:2, 3:5)
  expect_equal(unname(got[, 1]), c(1, 1.5))
  expect_equal(unname(got[, 3]), c(1.4, 0.1) * 3)
  # text columns alike, and the scale of x leaves f alone
  d$f <- as.character(d$f)
  expect_identical(donors(match_on = c("f", "x")), c(1L, 1L, 2L))
  expect_warning(got <- hotdeck_nn(d, "y", match_on = "f"), "1 of 3 missing cells stay missing")
  expect_identical(imputation(got)$donor, c(1L, 2L, NA))
  expect_error(hotdeck_nn(data.frame(f = factor(c(NA, NA)), y = c(1, NA)), "y", match_on = "f"),
               "`match_on` must be columns with values to compare", class = "zelbrant_error")
})
