test_that("the record prints the method, its settings and the counts per variable", {
  d <- data.frame(x = c(1, NA, 3, NA, 5), y = c(NA, 2, 2, 5, 6))
  got <- suppressWarnings(hotdeck_nn(d, donor_limit = 1, order = "random", seed = 3))
  out <- format(attr(got, "imputation"))
  expect_identical(out[1], "<imputation: nearest-neighbour hot deck>")
  all <- paste(trimws(out), collapse = " ")
  expect_match(all, "donor_limit = 1; order = \"random\"; seed = 3", fixed = TRUE)
  expect_match(all, "2 cells imputed in 2 rows, 1 left missing", fixed = TRUE)
  expect_output(print(attr(got, "imputation")), "variable imputed missing")
  # a limit per row is cut short
  got <- hotdeck_nn(airquality, donor_limit = rep(3, 153))
  expect_match(paste(trimws(format(attr(got, "imputation"))), collapse = " "), "donor_limit = 3, 3, 3, 3, 3, ... (153 values)",
               fixed = TRUE)
  expect_identical(imputation(attr(got, "imputation")), imputation(got))
})

test_that("plot_imputation draws every imputed variable, numeric or not", {
  d <- data.frame(x = c(1, NA, 3, 4, NA), f = factor(c("a", "b", NA, "a", "b")), y = c(1, 2, 3, 4, 5))
  got <- hotdeck_nn(d, match_on = "y")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_identical(plot_imputation(got), got)
  expect_identical(plot_imputation(got, "f"), got)
  expect_error(plot_imputation(got, "y"), "`variable` must be among the imputed variables")
  expect_error(plot_imputation(d), "`x` must be the result of an imputation function")
  expect_error(imputation(d), "without an imputation record")
})
