# Shared by the table of inputs that the hostile-input generator found
# (test-hostile.R) and the generator itself, tools/hostile.R, which sources
# this file.

# 2^36 cells that exist only as a compact sequence: cheap to hold, and any
# attempt to touch them all fails with an allocation error. Built by the
# interpreter from a quoted expression: byte-compiled code would duplicate,
# and so materialise, the sequence when it sets dim.
huge_objects <- function() {
  eval(quote({
    m <- seq_len(2^36)
    dim(m) <- c(2^18, 2^18)
    list(huge_vec = seq_len(2^36), huge_mat = m)
  }), new.env(parent = baseenv()))
}

# How many times slower than a plain run this one is: the memory checks set
# ZELBRANT_TIME_SCALE, and time limits are multiplied by it.
time_scale <- function() {
  s <- suppressWarnings(as.numeric(Sys.getenv("ZELBRANT_TIME_SCALE", "1")))
  if (is.na(s) || s < 1) 1 else s
}
