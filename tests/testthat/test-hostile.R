# Hostile input to every exported function (see helper-hostile.R).

# One line per distinct problem, with the first case that showed it.
format_faults <- function(r) {
  problems <- vapply(r$faults, `[[`, "", "problem")
  first <- r$faults[!duplicated(problems)]
  lines <- vapply(utils::head(first, 15L), function(f) {
    sprintf("  case %s [%s] (%d like it): %s", f$case, f$what, sum(problems == f$problem), f$problem)
  }, "")
  paste(c(sprintf("%s: %d fault(s) in %s calls", r$name, length(r$faults), r$calls), lines),
        collapse = "\n")
}

test_that("every exported function returns a sound value or a clear error, and leaves its arguments alone", {
  exports <- sort(getNamespaceExports("Zelbrant"))
  skip_if(length(exports) == 0L, "no exported function")
  had_seed <- exists(".Random.seed", globalenv())
  old_seed <- get0(".Random.seed", globalenv())
  on.exit(if (had_seed) assign(".Random.seed", old_seed, globalenv()), add = TRUE)
  op <- options(CBoundsCheck = TRUE, warn = 0)
  on.exit(options(op), add = TRUE)

  n <- hostile_env_int("ZELBRANT_HOSTILE_N", 2000L)
  catalogue <- hostile_catalogue(huge = hostile_env_int("ZELBRANT_HOSTILE_HUGE", 1L) > 0L)
  corpora <- hostile_corpus()
  t0 <- proc.time()[[3L]]
  res <- hostile_run(exports, n, seed = 20261222L, corpora, catalogue,
                     fork = hostile_env_int("ZELBRANT_HOSTILE_FORK", 1L) > 0L,
                     stall = hostile_env_int("ZELBRANT_HOSTILE_STALL", 120L))
  took <- proc.time()[[3L]] - t0

  # One expectation for all functions, so that their faults do not use up
  # testthat's budget of failures and end the run early.
  faulty <- Filter(function(r) length(r$faults) > 0L, res)
  expect(length(faulty) == 0L, paste(vapply(faulty, format_faults, ""), collapse = "\n"))
  # Outside the checks: where the figures go when asked for.
  report <- Sys.getenv("ZELBRANT_HOSTILE_REPORT")
  if (nzchar(report)) {
    figures <- do.call(rbind, lapply(res, function(r) data.frame(
      fun = r$name, examples = length(corpora[[r$name]]), calls = r$calls, values = r$values,
      errors = r$errors, faults = length(r$faults), foreign = length(r$foreign),
      max_s = round(r$max_took, 2))))
    sink(report)
    cat(sprintf("%d calls in %.1f s\n", sum(figures$calls, na.rm = TRUE), took))
    print(figures, row.names = FALSE)
    for (r in res) {
      if (length(r$faults)) cat("\n", format_faults(r), "\n", sep = "")
      if (length(r$foreign)) cat("\n", r$name, ": errors not raised by the package's checks:\n  ",
                                 paste(r$foreign, collapse = "\n  "), "\n", sep = "")
      if (length(r$warnings)) cat("\n", r$name, ": warnings:\n  ",
                                  paste(r$warnings, collapse = "\n  "), "\n", sep = "")
    }
    sink()
  }
})

test_that("inputs found by the hostile run get a clear error or a result, at once", {
  huge_mat <- hostile_huge$huge_mat
  huge_vec <- hostile_huge$huge_vec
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
    list(quote(plot_imputation(unclass(imputed))),           "error")
  )
  bad <- character()
  for (case in cases) {
    got <- tryCatch({
      setTimeLimit(elapsed = 10, transient = TRUE)
      suppressWarnings(eval(case[[1L]]))
      "value"
    }, zelbrant_error = function(e) "error", error = function(e) conditionMessage(e),
    finally = setTimeLimit())
    if (!got %in% case[[2L]]) bad <- c(bad, sprintf("%s: %s", deparse(case[[1L]]), got))
  }
  # One expectation, so that these do not use up testthat's budget of failures.
  expect(length(bad) == 0L, paste(bad, collapse = "\n"))
})
