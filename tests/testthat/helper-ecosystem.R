# A result without its imputation record, to compare with the data given.
strip <- function(x) {
  attr(x, "imputation") <- NULL
  x
}
