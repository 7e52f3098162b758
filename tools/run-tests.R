# Runs the test suite against the installed package and ends with a plain
# "N passed, N failed, N skipped" line; exits non-zero on any failure or error.
# Usage, from the package root:  R CMD INSTALL . && Rscript tools/run-tests.R
# Snapshot tests of the error messages run here as they do for a developer.
Sys.setenv(NOT_CRAN = "true")
res <- testthat::test_dir("tests/testthat", package = "Zelbrant",
                          load_package = "installed",
                          reporter = testthat::ProgressReporter$new(show_praise = FALSE),
                          stop_on_failure = FALSE)
df <- as.data.frame(res)
failed <- sum(df$failed) + sum(df$error)
cat(sprintf("\n%d passed, %d failed, %d skipped\n",
            sum(df$passed), failed, sum(df$skipped)))
quit(status = if (failed > 0) 1L else 0L)
