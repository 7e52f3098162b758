library(testthat)
library(Zelbrant)

test_check("Zelbrant")
