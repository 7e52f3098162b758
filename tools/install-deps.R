# Installs what the tests and checks need when the machine lacks it.
need <- c("testthat")
miss <- need[!vapply(need, requireNamespace, logical(1), quietly = TRUE)]
if (length(miss)) install.packages(miss)
