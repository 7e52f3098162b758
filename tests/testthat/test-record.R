# The compact record: per column the missing rows and what each received,
# expanded into one row per cell only when read.

# The table imputation() must give, from the data before and after: every
# cell that was missing, in the order of the variables then of the rows,
# filled where the result holds a value, and a donor whose value it holds.
plain_cells <- function(before, after, vars) {
  do.call(rbind, lapply(vars, function(v) {
    r <- which(is.na(before[[v]]))
    data.frame(row = r, variable = rep(v, length(r)), filled = !is.na(after[[v]][r]),
               stringsAsFactors = FALSE)
  }))
}

test_that("imputation() of every method lists the missing cells, filled ones with their donors", {
  d <- data.frame(g = c(1, 1, 2, 2, 1, 2, 1, 2), x = c(NA, 2, NA, 4, 5, NA, 7, 8),
                  y = c(1, NA, 3, NA, NA, 6, 7, 8), z = c(1.5, 2, 3, 4, 5, 6, NA, NA))
  runs <- list(
    nn     = function() hotdeck_nn(d, c("x", "y"), match_on = "z"),
    alloc  = function() hotdeck_alloc(d, c("x", "y"), match_on = "z", capacity = 2),
    random = function() hotdeck_random(d, c("x", "y"), by = "g", seed = 4),
    seq    = function() hotdeck_seq(d, c("x", "y", "z"), by = "g"),
    mean   = function() impute_mean(d, c("x", "y", "z"), by = "g"))
  for (m in names(runs)) {
    got <- suppressWarnings(runs[[m]]())
    rec <- imputation(got)
    vars <- names(attr(got, "imputation")$columns)
    want <- plain_cells(d, got, vars)
    expect_identical(rec[c("row", "variable", "filled")], want, label = m)
    expect_identical(is.na(rec$donor) | rec$filled, rep(TRUE, nrow(rec)), label = m)
    for (i in which(!is.na(rec$donor))) {
      expect_identical(got[[rec$variable[i]]][rec$row[i]], d[[rec$variable[i]]][rec$donor[i]],
                       label = sprintf("%s, cell %d", m, i))
    }
  }
})

test_that("one code stands for a whole column; empty columns, format and summary count alike", {
  rec <- new_record("test", list(a = 1), c("u", "v", "w", "e"),
                    rows = list(c(2L, 5L, 6L), c(1L, 3L), c(4L, 7L), integer()),
                    donor = list(c(1L, 0L, NA), 0L, NA_integer_, NA_integer_))
  cells <- imputation(rec)
  expect_identical(cells, data.frame(row = c(2L, 5L, 6L, 1L, 3L, 4L, 7L),
                                     variable = c("u", "u", "u", "v", "v", "w", "w"),
                                     donor = c(1L, NA, NA, NA, NA, NA, NA),
                                     filled = c(TRUE, TRUE, FALSE, TRUE, TRUE, FALSE, FALSE),
                                     stringsAsFactors = FALSE))
  all <- paste(trimws(format(rec)), collapse = " ")
  expect_match(all, "4 cells imputed in 4 rows, 3 left missing", fixed = TRUE)
  s <- summary(rec)
  expect_identical(s$variables$variable, c("u", "v", "w"))
  expect_identical(s$variables$from_value, c(1L, 2L, 0L))
  expect_identical(s$variables$left, c(1L, 0L, 2L))
  expect_warning(check_filled(rec, "why"), "3 of 7 missing cells stay missing (why)", fixed = TRUE)
  # a single missing row with its own code is the same either way
  one <- new_record("test", list(), "u", list(3L), list(0L))
  expect_identical(imputation(one)$filled, TRUE)
})

test_that("summary counts a recipient once per donor over its columns, and cells from several donors", {
  rec <- new_record("test", list(), c("a", "b"), rows = list(c(1L, 2L), c(1L, 2L)),
                    donor = list(c(5L, 5L), c(5L, 6L)))
  s <- summary(rec)
  expect_identical(s$donor_rows, 2L)
  # row 1 takes donor 5 in both columns: 5 serves rows 1 and 2
  expect_identical(s$max_uses, 2L)
  expect_identical(s$variables$donors, c(1L, 2L))
})

test_that("the fingerprint catches an edit of any recorded cell, and survives saving the data", {
  # long enough that the rows spread over the data do not cover the edits
  k <- 40
  d <- data.frame(num = rep(c(NA, 1.5, NA, 2, NA), k), int = rep(c(NA, 2L, NA, NA, 3L), k),
                  lgl = rep(c(NA, TRUE, NA, FALSE, NA), k), chr = rep(c(NA, "p", NA, "q", NA), k),
                  fac = factor(rep(c(NA, "a", NA, "b", NA), k)), cpx = rep(c(NA, 1i, NA, 2i, NA), k),
                  stringsAsFactors = FALSE)
  got <- suppressWarnings(hotdeck_seq(d))
  expect_identical(imputation(unserialize(serialize(got, NULL))), imputation(got))
  probe <- attr(got, "imputation")$fingerprint$probe
  # the first cell left missing, and a filled one, outside those rows
  rows <- c(1L, setdiff(which(is.na(d$num)), probe)[5L])
  expect_false(any(rows[2L] %in% probe))
  edits <- list(num = 9, int = 9L, lgl = TRUE, chr = "z", fac = "a", cpx = 9i)
  for (v in names(edits)) {
    for (row in rows) {
      e <- got
      e[[v]][row] <- edits[[v]]
      expect_error(imputation(e), "rows or values changed", label = sprintf("%s, row %d", v, row))
    }
  }
})
