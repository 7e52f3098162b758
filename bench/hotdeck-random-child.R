# Child of hotdeck-random.R, run under /usr/bin/time so that the peak memory
# of one call is that of this R process alone: one hotdeck_random() call on
# a generated workload, its seconds written to OUT.
#
# Usage: Rscript bench/hotdeck-random-child.R OUT WORKLOAD N
#   WORKLOAD "patterns": 25 imputed variables, 5% to 20% missing each, and
#     2 complete ones (nearly every recipient a missing pattern of its own)
#   WORKLOAD "classes": 3 variables 10% missing, N / 10 classes,
#     donor_limit = 2

suppressPackageStartupMessages(library(Zelbrant))

random_workload <- function(what, n, seed = 1) {
  set.seed(seed)
  if (what == "patterns") {
    v <- 25L
    d <- as.data.frame(matrix(rnorm(n * v), n, v))
    p <- seq(0.05, 0.2, length.out = v)
    for (j in seq_len(v)) d[[j]][runif(n) < p[j]] <- NA
    d$x1 <- rnorm(n)
    d$x2 <- rnorm(n)
    return(list(data = d, call = function(d) hotdeck_random(d, paste0("V", seq_len(v)), seed = 1)))
  }
  d <- data.frame(g = sample.int(max(1, n %/% 10), n, TRUE), a = rnorm(n), b = rnorm(n), c = rnorm(n))
  for (v in c("a", "b", "c")) d[[v]][sample.int(n, n %/% 10)] <- NA
  list(data = d, call = function(d) {
    suppressWarnings(hotdeck_random(d, c("a", "b", "c"), by = "g", donor_limit = 2, seed = 1))
  })
}

if (sys.nframe() == 0L && length(commandArgs(TRUE)) >= 3L) {
  a <- commandArgs(TRUE)
  w <- random_workload(a[2], as.numeric(a[3]))
  invisible(gc())
  t0 <- proc.time()[["elapsed"]]
  y <- w$call(w$data)
  secs <- proc.time()[["elapsed"]] - t0
  writeLines(format(c(secs, as.double(object.size(w$data)), sum(is.na(y))), digits = 15), a[1])
}
