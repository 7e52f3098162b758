# Peak memory of the donor hot decks' shared set-up: hotdeck_random(),
# hotdeck_nn() and hotdeck_alloc() on data frames of 10^6 and 10^7 rows, each
# call in a fresh R process whose peak resident size is reset
# (/proc/self/clear_refs) once the data are made; "peak" is the peak above
# the resident size then, "data" the size of the data frame
# (object.size()). Against another build of the package when
# ZELBRANT_BASELINE_LIB names its library.
#
# The data: `g` (classes), `x`, `y1`, `y2` standard normal, y1 and y2 20%
# missing; every call imputes y1 and y2 by `g` with its defaults (matching
# on x, y1 and y2), `seed = 1`. Classes: 100 for the random and the
# nearest-neighbour hot deck, one per 1,000 rows for the allocation, whose
# problems grow with the square of a class.
#
# Targets (issue "one fast exact engine"): hotdeck_random(m = 10) on 10^7
# rows peaks at most 1.5x the data; every call on 10^6 rows below 1 GB at
# any thread count.
#
# Usage: Rscript bench/donors.R [--full]
#        ZELBRANT_BASELINE_LIB=/path/to/lib Rscript bench/donors.R --full

rss <- function(what) {
  s <- readLines("/proc/self/status")
  as.double(sub("^[^0-9]*([0-9]+).*$", "\\1", grep(sprintf("^%s:", what), s, value = TRUE))) * 1024
}

donor_data <- function(n, classes) {
  set.seed(1)
  d <- data.frame(g = sample.int(classes, n, replace = TRUE), x = stats::rnorm(n),
                  y1 = stats::rnorm(n), y2 = stats::rnorm(n))
  d$y1[stats::runif(n) < 0.2] <- NA
  d$y2[stats::runif(n) < 0.2] <- NA
  d
}

donor_call <- function(what, d, threads) {
  switch(what,
         random = hotdeck_random(d, c("y1", "y2"), by = "g", seed = 1, threads = threads),
         random10 = hotdeck_random(d, c("y1", "y2"), by = "g", m = 10, seed = 1, threads = threads),
         nn = hotdeck_nn(d, c("y1", "y2"), by = "g", seed = 1, threads = threads),
         alloc = hotdeck_alloc(d, c("y1", "y2"), by = "g", seed = 1))
}

a <- commandArgs(TRUE)
if (length(a) >= 5L && a[1L] == "--child") {
  suppressPackageStartupMessages(library(Zelbrant))
  n <- as.double(a[3L])
  d <- donor_data(n, if (a[2L] == "alloc") max(1, n %/% 1000) else 100L)
  invisible(gc())
  base <- rss("VmRSS")
  try(cat("5", file = "/proc/self/clear_refs"), silent = TRUE)
  t0 <- proc.time()[["elapsed"]]
  y <- donor_call(a[2L], d, as.integer(a[4L]))
  secs <- proc.time()[["elapsed"]] - t0
  peak <- rss("VmHWM") - base
  filled <- if (inherits(y, "zelbrant_mi")) sum(!is.na(attr(y, "imputation")$columns$y1$donor))
            else sum(!is.na(y$y1))
  saveRDS(list(seconds = secs, peak = peak, data = as.double(utils::object.size(d)), filled = filled),
          a[5L])
  quit(save = "no")
}

.f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
source(file.path(dirname(normalizePath(.f)), "common.R"))

# One call in a child process of the build in `lib` ("" for this one).
child <- function(what, n, threads, lib = "") {
  out <- tempfile(fileext = ".rds")
  # common.R holds other libraries to one thread; the package's own
  # threads are what is measured here
  env <- c(paste0("OMP_THREAD_LIMIT=", threads), if (nzchar(lib)) paste0("R_LIBS=", lib))
  status <- system2(file.path(R.home("bin"), "Rscript"),
                    c(shQuote(file.path(bench_dir, "donors.R")), "--child", what,
                      format(n, scientific = FALSE), threads, shQuote(out)),
                    env = env, stdout = FALSE, stderr = FALSE)
  if (status != 0L || !file.exists(out)) return(NULL)
  readRDS(out)
}

mb <- function(b) sprintf("%.0f MB", b / 2^20)
if (!file.exists("/proc/self/status")) {
  say("   [skipped] peak memory needs /proc/self/status (Linux)")
} else {
  base_lib <- Sys.getenv("ZELBRANT_BASELINE_LIB")
  libs <- c(`this build` = "", if (nzchar(base_lib)) c(baseline = base_lib))
  cases <- list(list("random10", 1e7, 1L), list("random10", 1e7, 4L), list("random", 1e7, 1L),
                list("nn", 1e6, 1L), list("nn", 1e6, 4L), list("nn", 1e7, 1L),
                list("alloc", 1e6, 1L), list("alloc", 1e7, 1L))
  if (quick) cases <- lapply(cases, function(cs) { cs[[2L]] <- cs[[2L]] / 10; cs })
  call_text <- c(random = "hotdeck_random()", random10 = "hotdeck_random(m = 10)",
                 nn = "hotdeck_nn()", alloc = "hotdeck_alloc()")
  for (cs in cases) {
    what <- cs[[1L]]
    n <- cs[[2L]]
    workload(sprintf("peak memory of %s, %.0f rows, threads = %d", call_text[[what]], n, cs[[3L]]),
             sprintf("g (%s), x, y1, y2; y1 and y2 20%% missing; by = \"g\"; a fresh R process",
                     if (what == "alloc") "one class per 1,000 rows" else "100 classes"))
    for (k in seq_along(libs)) {
      runs <- Filter(Negate(is.null), lapply(1:3, function(i) child(what, n, cs[[3L]], libs[[k]])))
      if (!length(runs)) {
        say(sprintf("   %-10s the child process failed", names(libs)[k]))
        next
      }
      peak <- stats::median(vapply(runs, `[[`, 0, "peak"))
      secs <- stats::median(vapply(runs, `[[`, 0, "seconds"))
      data <- runs[[1L]]$data
      say(sprintf("   %-10s %8s, data %s, peak above it %s = %.2fx the data (median of %d)",
                  names(libs)[k], fmt_time(secs), mb(data), mb(peak), peak / data, length(runs)))
      if (k == 1L && what == "random10" && n == 1e7) {
        within(sprintf("hotdeck_random(m = 10), 10^7 rows, threads = %d: peak / data", cs[[3L]]),
               peak / data, 1.5, unit = "x")
      }
      if (k == 1L && n == 1e6) {
        within(sprintf("%s, 10^6 rows, threads = %d: peak", call_text[[what]], cs[[3L]]),
               peak / 2^20, 1024, unit = "MB")
      }
    }
  }
}

finish()
