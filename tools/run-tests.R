# Runs the test suite against the installed package and ends with a plain
# "N passed, N failed, N skipped" line; exits non-zero on any failure or error.
#
# Usage, from the package root:
#   R CMD INSTALL . && Rscript tools/run-tests.R            # every file
#   Rscript tools/run-tests.R allocation                    # test-*allocation*.R only
#
# The optional argument is a regular expression matched against the test
# file names without "test-" and ".R" (testthat's `filter`). Every failure
# is reported: the run does not stop after the first few. The files run in
# two processes at a time (Config/testthat/parallel in DESCRIPTION);
# TESTTHAT_CPUS=n sets how many, TESTTHAT_PARALLEL=FALSE runs them in this
# process, one after another.
# Snapshot tests of the error messages run here as they do for a developer.
Sys.setenv(NOT_CRAN = "true")
args <- commandArgs(trailingOnly = TRUE)
filter <- if (length(args)) args[[1L]] else NULL
res <- testthat::test_dir("tests/testthat", package = "Zelbrant",
                          filter = filter,
                          load_package = "installed",
                          reporter = testthat::ProgressReporter$new(show_praise = FALSE,
                                                                    max_failures = Inf),
                          stop_on_failure = FALSE)
df <- as.data.frame(res)
failed <- sum(df$failed) + sum(df$error)
cat(sprintf("\n%d passed, %d failed, %d skipped\n",
            sum(df$passed), failed, sum(df$skipped)))
quit(status = if (failed > 0) 1L else 0L)
