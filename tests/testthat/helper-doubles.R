# Comparison of double results, shared by the tests of the native entries.

# Equal bit for bit, with one allowance: all NaNs other than NA count as one
# value, since IEEE leaves open which payload a NaN result carries. NA and
# NaN are told apart, and so are +0 and -0. Where `loose` is TRUE (cells that
# came in as NA, so that NA met NaN in a sum) NA and NaN count as one too.
expect_same_doubles <- function(actual, expected, loose = FALSE, label = "result") {
  kind <- function(v) ifelse(is.nan(v), "NaN", ifelse(is.na(v), "NA", "number"))
  if (length(actual) != length(expected)) {
    fail(sprintf("%s has length %d, expected %d", label, length(actual), length(expected)))
    return(invisible())
  }
  loose <- rep_len(loose, length(expected))
  ka <- kind(actual)
  ke <- kind(expected)
  ka[loose & ka != "number"] <- "NA or NaN"
  ke[loose & ke != "number"] <- "NA or NaN"
  num <- ka == "number" & ke == "number"
  same <- ka == ke
  # Among numbers, == is bitwise equality but for the sign of a zero.
  same[num] <- actual[num] == expected[num] &
    (actual[num] != 0 | 1 / actual[num] == 1 / expected[num])
  bad <- which(!same)
  if (length(bad)) {
    show <- head(bad, 5)
    fail(sprintf("%s differs in %d of %d cells, first at %s: got %s, expected %s",
                 label, length(bad), length(expected), paste(show, collapse = ", "),
                 paste(sprintf("%a", actual[show]), collapse = ", "),
                 paste(sprintf("%a", expected[show]), collapse = ", ")))
  } else {
    succeed()
  }
  invisible()
}
