# The walkthrough's data: every method fills airquality's Ozone and Solar.R
# and leaves every observed cell and every column type as it was.

test_that("each method fills airquality", {
  aq <- airquality
  calls <- list(
    nn       = quote(hotdeck_nn(aq, scale = "sd")),
    nn_limit = quote(hotdeck_nn(aq, donor_limit = 1, order = "random", seed = 42, block_size = 10)),
    nn_by    = quote(hotdeck_nn(aq, variables = c("Ozone", "Solar.R"), by = "Month")),
    alloc    = quote(hotdeck_alloc(aq)),
    vogel    = quote(hotdeck_alloc(aq, scale = "range", heuristic = "vogel")),
    modvogel = quote(hotdeck_alloc(aq, heuristic = "modified_vogel")),
    matmin   = quote(hotdeck_alloc(aq, heuristic = "matrix_minimum", capacity = 2)),
    colmin   = quote(hotdeck_alloc(aq, heuristic = "column_minimum")),
    seq      = quote(hotdeck_seq(aq)),
    mean     = quote(impute_mean(aq))
  )
  observed <- !is.na(aq)
  for (k in names(calls)) {
    got <- eval(calls[[k]])
    expect_false(anyNA(got), label = k)
    expect_identical(lapply(got, typeof), lapply(aq, typeof), label = k)
    expect_identical(as.matrix(got)[observed], as.matrix(aq)[observed], label = k)
    rec <- imputation(got)
    expect_identical(nrow(rec), sum(!observed), label = k)
    expect_true(all(rec$filled), label = k)
  }
  expect_identical(aq, airquality)
})
