entries <- c(
  "deepcopy_c",
  "c_impute_mean", "c_colMeans", "c_test_NA", "reweight_data", "c_set_value", "c_set_value_int",
  "c_dist_hot_deck", "c_dist_hot_deck_tscheb",
  "c_impute_NN_HD", "c_match_d_r", "c_VAM", "c_modifVAM", "c_matmin", "c_colmin",
  "SeqHD_REAL", "SeqHD_REAL2", "SeqHD_INTEGER", "CPS_SeqHD_INTEGER"
)

test_that("every entry is found by name without registration", {
  for (e in entries) expect_true(is.loaded(e, PACKAGE = "Zelbrant"), label = e)
})

test_that("deepcopy_c copies deeply, attributes included", {
  x <- matrix(1:6, 2, dimnames = list(c("a", "b"), NULL))
  attr(x, "extra") <- list(1, "z")
  y <- .Call("deepcopy_c", x, PACKAGE = "Zelbrant")
  expect_identical(y, x)
  l <- list(a = c(1, NA), b = letters)
  expect_identical(.Call("deepcopy_c", l, PACKAGE = "Zelbrant"), l)
  expect_null(.Call("deepcopy_c", NULL, PACKAGE = "Zelbrant"))
})
