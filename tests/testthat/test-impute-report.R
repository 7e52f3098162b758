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

test_that("plot parameters pass through without clashes, and dates and times keep their axes", {
  x <- hotdeck_nn(airquality)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_silent(plot_imputation(x, col = "red", pch = 3, main = c("O", "S"), ylab = "value", las = 1))
  # the labels drawn on the y axis of a one-panel plot
  y_labels <- function(x) {
    grDevices::dev.control("enable")
    plot_imputation(x)
    items <- grDevices::recordPlot()[[1]]
    unlist(lapply(items, function(e) Filter(is.character, e[[2]])))
  }
  d <- data.frame(t = as.Date("2020-01-01") + c(0, NA, 30, 60), y = c(1, 2, 3, 4))
  expect_true(any(grepl("^(Jan|Feb|Mar)", y_labels(hotdeck_nn(d, "t")))))
  d$t <- as.POSIXct("2020-01-01 00:00", tz = "UTC") + c(0, NA, 3600, 7200)
  expect_true(any(grepl("^[0-9]{2}:[0-9]{2}$", y_labels(hotdeck_nn(d, "t")))))
  # a time difference is a number in its unit, not a bar per text level
  d$t <- as.difftime(c(1, NA, 5, 10), units = "mins")
  expect_true("mins" %in% y_labels(hotdeck_nn(d, "t")))
})

test_that("bar panels leave room for the legend above the bars", {
  d <- data.frame(l = c(TRUE, NA, TRUE, TRUE), y = 1:4)
  got <- hotdeck_nn(d, "l")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  plot_imputation(got)
  # every bar is 1 (all TRUE); the plot reaches well above it
  expect_gt(graphics::par("usr")[4], 1.3)
})

test_that("summary() of a record counts cells per variable and the use of donors", {
  got <- hotdeck_nn(airquality, donor_limit = 3)
  s <- summary(attr(got, "imputation"))
  expect_identical(s$variables$variable, c("Ozone", "Solar.R"))
  expect_identical(s$variables$missing, c(37L, 7L))
  expect_identical(s$variables$from_donor, c(37L, 7L))
  expect_lte(s$max_uses, 3L)
  expect_output(print(s), "donor rows used, at most")
  s <- summary(attr(suppressWarnings(hotdeck_seq(data.frame(x = c(NA, 1, NA, NA)), start = 0)), "imputation"))
  expect_identical(unlist(s$variables[c("missing", "from_donor", "from_value", "left")]),
                   c(missing = 3L, from_donor = 2L, from_value = 1L, left = 0L))
})
