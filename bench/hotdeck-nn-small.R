# The nearest-neighbour hot deck on small data, where the fixed costs of a
# call (entry, pools, serving) weigh against the distances: 2,000 rows,
# (A) ten iid N(0, 1) matching variables and a quarter of one target
# missing, (B) three matching variables and three targets that miss in
# several patterns; brute-force search.
#
# With ZELBRANT_BASELINE_LIB set to a library that holds another build of
# Zelbrant (an earlier commit, installed with R CMD INSTALL -l), both builds
# are timed in child processes that alternate, and the ratio baseline / this
# build is checked against 1 (no slower). Without it, only this build.
#
# Usage: [ZELBRANT_BASELINE_LIB=...] Rscript bench/hotdeck-nn-small.R

.f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
source(file.path(dirname(normalizePath(.f)), "common.R"))

# One child: loads the build from `lib` ("" for the default library path),
# times `calls` calls of each workload, prints the per-call medians.
child_code <- '
args <- commandArgs(TRUE)
lib <- if (nzchar(args[1L])) args[1L] else NULL
suppressPackageStartupMessages(library(Zelbrant, lib.loc = lib))
calls <- as.integer(args[2L])
n <- 2000L
set.seed(11)
A <- as.data.frame(matrix(rnorm(n * 10), n))
A$y <- rnorm(n)
A$y[sample.int(n, n / 4)] <- NA
B <- data.frame(x1 = rnorm(n), x2 = rnorm(n), x3 = rnorm(n), y1 = rnorm(n), y2 = rnorm(n), y3 = rnorm(n))
B$y1[sample.int(n, 300)] <- NA
B$y2[sample.int(n, 300)] <- NA
B$y3[sample.int(n, 30)] <- NA
s <- if ("search" %in% names(formals(hotdeck_nn))) list(search = "brute") else list()
# first-row ties on both builds: a build that breaks ties at random by
# default would otherwise run the plain R reference of the draw rule
if (identical(eval(formals(hotdeck_nn)$ties)[1L], "random")) s$ties <- "first"
fA <- function() do.call(hotdeck_nn, c(list(A, "y", match_on = paste0("V", 1:10)), s))
fB <- function() do.call(hotdeck_nn, c(list(B, c("y1", "y2", "y3"), match_on = c("x1", "x2", "x3")), s))
for (i in 1:5) { fA(); fB() }
one <- function(f) stats::median(vapply(seq_len(calls), function(i) system.time(f())[["elapsed"]], 0))
ta <- one(fA); tb <- one(fB)
cat(sprintf("%.6f %.6f %d\\n", ta, tb, length(unique(apply(is.na(B), 1L, paste, collapse = "")))))
'
script <- tempfile(fileext = ".R")
writeLines(child_code, script)
run_child <- function(lib, calls) {
  out <- system2(file.path(R.home("bin"), "Rscript"), c(script, shQuote(lib), calls), stdout = TRUE)
  as.numeric(strsplit(out[length(out)], " ")[[1L]])
}

base_lib <- Sys.getenv("ZELBRANT_BASELINE_LIB")
this_lib <- dirname(find.package("Zelbrant"))
rounds <- scaled(7L, 2L)
calls <- scaled(30L, 5L)
now_t <- base_t <- NULL
for (r in seq_len(rounds)) {
  if (nzchar(base_lib)) base_t <- rbind(base_t, run_child(base_lib, calls))
  now_t <- rbind(now_t, run_child(this_lib, calls))
}
workload("nearest-neighbour hot deck on small data, 2,000 rows, brute force",
         sprintf("(A) 10 matching variables, 500 recipients; (B) 3 matching variables, %d missing patterns; medians of %d rounds of %d calls, builds alternating",
                 now_t[1L, 3L] - 1L, rounds, calls))
report <- function(label, col) {
  now_s <- stats::median(now_t[, col])
  say(sprintf("   %-52s %10s", paste("this build,", label), fmt_time(now_s)))
  .results$timings[[length(.results$timings) + 1L]] <- data.frame(
    workload = .results$current, contender = paste("this build,", label), seconds = now_s,
    reps = rounds, units = 1, stringsAsFactors = FALSE)
  if (is.null(base_t)) return(invisible())
  base_s <- stats::median(base_t[, col])
  say(sprintf("   %-52s %10s", paste("baseline build,", label), fmt_time(base_s)))
  target(list(seconds = now_s, per_unit = now_s, contender = paste("hotdeck_nn()", label)),
         list(seconds = base_s, per_unit = base_s, contender = paste("baseline", label)), 1,
         label = "no slower than the baseline build")
}
report("data A", 1L)
report("data B", 2L)
if (is.null(base_t)) say("   (no baseline: set ZELBRANT_BASELINE_LIB to compare with another build)")
finish()
