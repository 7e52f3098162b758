# Inputs that the hostile-input generator (tools/hostile.R) once found to
# crash, hang or slip past the checks, kept as a table of cases.

test_that("inputs found by the hostile run get a clear error or a result, at once", {
  huge <- huge_objects()
  huge_mat <- huge$huge_mat
  huge_vec <- huge$huge_vec
  imputed <- suppressWarnings(hotdeck_nn(airquality))
  no_solar <- imputed
  no_solar$Solar.R <- NA_integer_
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  # Either outcome is fine where a plot of nothing could be drawn or refused.
  cases <- list(
    list(quote(col_means(huge_vec)),                         "error"),
    list(quote(seq_fill(matrix(1, 2, 2), start = huge_vec)), "error"),
    list(quote(match_donors(matrix(1, 2, 2), donor_limit = huge_vec)), "error"),
    list(quote(impute_mean(huge_mat)),                       "error"),
    list(quote(hotdeck_nn(huge_mat)),                        "error"),
    list(quote(hotdeck_alloc(huge_mat)),                     "error"),
    list(quote(hotdeck_seq(huge_mat)),                       "error"),
    list(quote(plot_imputation(imputed[0, ])),               c("value", "error")),
    list(quote(plot_imputation(no_solar)),                   c("value", "error")),
    list(quote(plot_imputation(unclass(imputed))),           "error"),
    list(quote(imputation(structure(1:3, imputation = attr(imputed, "imputation")))), "error"),
    list(quote(hotdeck_nn(mean)),                            "error"),
    list(quote(hotdeck_seq(huge_vec, by = 1)),               "error"),
    list(quote(impute_mean(huge_vec)),                       "error"),
    list(quote(hotdeck_alloc(airquality[0, ], ties = "random")), "value"),
    list(quote(hotdeck_random(airquality[0, ])),             "value")
  )
  bad <- character()
  for (case in cases) {
    got <- tryCatch({
      setTimeLimit(elapsed = 10 * time_scale(), transient = TRUE)
      suppressWarnings(eval(case[[1L]]))
      "value"
    }, zelbrant_error = function(e) "error", error = function(e) conditionMessage(e),
    finally = setTimeLimit())
    if (!got %in% case[[2L]]) bad <- c(bad, sprintf("%s: %s", deparse(case[[1L]]), got))
  }
  # One expectation, so that these do not use up testthat's budget of failures.
  expect(length(bad) == 0L, paste(bad, collapse = "\n"))
})
