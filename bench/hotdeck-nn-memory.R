# Child of hotdeck-nn.R, run under /usr/bin/time -v so that the peak memory of
# this R process alone is measured: the nearest-neighbour hot deck of
# `n_rec` recipients against `n_don` donors, saved for hotdeck-nn.R to verify.
#
# Usage: Rscript bench/hotdeck-nn-memory.R OUT.rds N_DONORS N_RECIPIENTS [BLOCK_SIZE]
# (hotdeck-nn.R sources it for memory_data() only.)

.f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
source(file.path(dirname(normalizePath(.f)), "common.R"))

# Donors (rows 1 ... n_don) are complete; each recipient misses 1 to 3 of
# the 10 variables, chosen at random.
memory_data <- function(n_don, n_rec, seed = 81) {
  set.seed(seed)
  k <- 10L
  x <- matrix(rnorm((n_don + n_rec) * k), n_don + n_rec, k,
              dimnames = list(NULL, paste0("x", seq_len(k))))
  for (i in n_don + seq_len(n_rec)) x[i, sample.int(k, sample.int(3L, 1L))] <- NA
  x
}

if (sys.nframe() == 0L) {
  a <- commandArgs(TRUE)
  if (length(a) >= 3L) {
    x <- memory_data(as.integer(a[2]), as.integer(a[3]))
    block <- if (length(a) >= 4L) as.integer(a[4]) else NULL
    t0 <- now()
    # the complete rows as the donors of every recipient, as the one-block
    # check in hotdeck-nn.R assumes
    y <- hotdeck_nn(x, donors = "complete", block_size = block)
    secs <- now() - t0
    cells <- imputation(y)
    attr(y, "imputation") <- NULL
    saveRDS(list(filled = y, donor = cells$donor, row = cells$row, seconds = secs), a[1])
  }
}
