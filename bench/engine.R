# The nearest-neighbour search engine against the targets of its issues,
# side by side in one run: every metric on data A and B at 10^6 rows on one
# thread against nabor's kd-tree, threads 1 -> 8, k = 5 with random ties,
# donor_limit = 1, random ties against first ties at 10^5 rows, peak
# memory, and the inputs that were super-linear: many missing patterns,
# n / 10 classes with k = 2, identical donors.
#
#   A: 10 iid N(0, 1) matching variables, 25% of a target y missing;
#   B: the same ten, five of them 10% missing each (31 patterns), imputed
#      by pattern from donors observed where the recipient misses,
#      matching on all ten.
#
# The 10^6-row runs go to child processes under /usr/bin/time -v, for their
# peak memory; each figure is the median of 3 (the settings beside it). The
# package's defaults are used (metric "absolute", scale "sd", ties
# "random") except where a line says otherwise.
#
# Usage: Rscript bench/engine.R [--full] [sections]
#   sections (all by default): ties, metrics (or one of metrics-A,
#   metrics-A-more, metrics-B, metrics-B-more), threads, k5, limit,
#   patterns, classes, duplicates
# One section takes up to about 20 minutes at full size.

.f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
source(file.path(dirname(normalizePath(.f)), "common.R"))

sections <- setdiff(commandArgs(TRUE), "--full")
want <- function(x) !length(sections) || x %in% sections

data_code <- '
bench_data <- function(kind, n, seed = 1L) {
  set.seed(seed)
  df <- as.data.frame(matrix(rnorm(n * 10), n, 10))
  names(df) <- paste0("x", 1:10)
  if (kind == "B") {
    for (j in 1:5) df[[j]][runif(n) < 0.1] <- NA
  } else {
    df$y <- df$x1 + rnorm(n)
    df$y[runif(n) < 0.25] <- NA
  }
  df
}
impute <- function(df, .kind, ...) {
  v <- if (.kind == "B") paste0("x", 1:5) else "y"
  suppressWarnings(hotdeck_nn(df, variables = v, match_on = paste0("x", 1:10), ...))
}
# nabor on the same recipients: it needs complete rows, so on B it matches
# each missing pattern on the variables the pattern leaves, against the
# donors complete in all ten.
nabor_fill <- function(df, kind) {
  x <- as.matrix(df[paste0("x", 1:10)])
  if (kind != "B") {
    miss <- is.na(df$y)
    k <- nabor::knn(x[!miss, , drop = FALSE], x[miss, , drop = FALSE], k = 1L)
    return(invisible(k))
  }
  na <- is.na(x[, 1:5])
  key <- drop(na %*% 2^(0:4))
  full <- which(key == 0)
  for (pk in setdiff(unique(key), 0)) {
    r <- which(key == pk)
    cols <- c(which(!na[r[1L], ]), 6:10)
    nabor::knn(x[full, cols, drop = FALSE], x[r, cols, drop = FALSE], k = 1L)
  }
  invisible(NULL)
}
'
eval(parse(text = data_code))

# ---- child processes: time of the call and peak memory ----------------------

# `call` is code run on `df` (data `kind` of `n` rows); returns the elapsed
# seconds of that call and the peak RSS of the whole process in GB. Threads
# as `threads` says (the children of run-all.R are held to one otherwise).
child <- function(kind, n, call, threads = 1L) {
  f <- tempfile(fileext = ".R")
  on.exit(unlink(f))
  writeLines(c("suppressPackageStartupMessages(library(Zelbrant))", data_code,
               sprintf("df <- bench_data('%s', %.0f)", kind, n), "invisible(gc())",
               sprintf("t <- system.time(out <- %s)[['elapsed']]", call),
               "cat('ELAPSED', t, '\\n')"), f)
  env <- sprintf("OMP_THREAD_LIMIT=%d", threads)
  log <- system2("/usr/bin/time", c("-v", file.path(R.home("bin"), "Rscript"), f), stdout = TRUE,
                 stderr = TRUE, env = env)
  el <- as.numeric(sub("ELAPSED ", "", grep("^ELAPSED", log, value = TRUE)))
  rss <- as.numeric(sub(".*: ", "", grep("Maximum resident set size", log, value = TRUE))) / 2^20
  list(seconds = if (length(el)) el else NA_real_, rss_gb = if (length(rss)) rss else NA_real_)
}

# Medians of `reps` child runs, as a contender of timed()'s shape.
child_timed <- function(contender, kind, n, call, threads = 1L, reps = 3L) {
  runs <- lapply(seq_len(reps), function(i) child(kind, n, call, threads))
  s <- stats::median(vapply(runs, `[[`, 0, "seconds"))
  gb <- max(vapply(runs, `[[`, 0, "rss_gb"))
  say(sprintf("   %-60s %10s  median of %d, peak %.2f GB", contender, fmt_time(s), reps, gb))
  .results$timings[[length(.results$timings) + 1L]] <- data.frame(
    workload = .results$current, contender = contender, seconds = s, reps = reps, units = 1,
    stringsAsFactors = FALSE)
  list(contender = contender, seconds = s, per_unit = s, rss_gb = gb)
}

have_time <- file.exists("/usr/bin/time")
n6 <- scaled(1e6, 5e4)
call_nn <- function(kind, ...) sprintf("impute(df, '%s', %s)", kind, paste(c(...), collapse = ", "))

# ---- random ties against first ties at 10^5 rows -----------------------------

if (want("ties")) {
  n5 <- scaled(1e5, 1e4)
  df <- bench_data("A", n5)
  workload(sprintf("A, %.0f rows: ties = \"random\" against \"first\", one thread", n5),
           "metric \"absolute\" (the default), scale \"sd\", search \"tree\"")
  first <- timed("hotdeck_nn(ties = \"first\")", function() impute(df, "A", ties = "first", search = "tree",
                                                                   threads = 1), reps = 5L)
  rnd <- timed("hotdeck_nn(ties = \"random\")", function() impute(df, "A", ties = "random", seed = 1,
                                                                  search = "tree", threads = 1), reps = 5L)
  target(rnd, first, 1 / 1.5, why = "collecting every donor tied at the nearest distance")
  check("random ties give the first-tie donors where no two donors tie",
        identical(imputation(first$value)$donor, imputation(rnd$value)$donor))
}

# ---- every metric at 10^6 rows, one thread, against nabor ---------------------

# Four runs of about 10 to 20 minutes each at full size, each with its own
# nabor reference: metrics-A, metrics-A-more, metrics-B, metrics-B-more.
metric_sets <- list(`metrics-A` = c("squared", "absolute"), `metrics-A-more` = c("power", "chebyshev"),
                    `metrics-B` = c("squared", "absolute"), `metrics-B-more` = c("power", "chebyshev"))
ms <- list(absolute = "method = 'absolute'", squared = "method = 'squared'",
           power = "method = 'power', p = 3", chebyshev = "method = 'chebyshev'")
for (set in names(metric_sets)) {
  if (!(want(set) || want("metrics")) || !have_time) next
  kind <- sub("metrics-([AB]).*", "\\1", set)
  workload(sprintf("%s, %.0f rows, %s, one thread, against nabor (squared)", kind, n6,
                   paste(metric_sets[[set]], collapse = " and ")),
           "ties \"first\", as nabor takes the first of equal distances")
  nb <- if (have("nabor")) child_timed("nabor::knn (Euclidean, k = 1)", kind, n6, sprintf("nabor_fill(df, '%s')", kind))
  if (is.null(nb)) missing_peer("nabor")
  for (m in metric_sets[[set]]) {
    z <- child_timed(sprintf("hotdeck_nn(%s)", ms[[m]]), kind, n6, call_nn(kind, ms[[m]], "ties = 'first'", "threads = 1"))
    target(z, nb, 1.5, why = if (m %in% c("absolute", "power")) "sums of absolute differences and powers let boxes prune less than squares (RESULTS.md)"
                             else if (kind == "B") "a recipient searches the trees of up to 16 sets of donors with the same missing variables"
                             else "the search in ten iid dimensions visits thousands of donors per recipient")
  }
}

# ---- threads 1 -> 8 at 10^6 rows, and peak memory ----------------------------

if (want("threads") && have_time) {
  for (kind in c("A", "B")) {
    workload(sprintf("%s, %.0f rows, the default call on 1 and 8 threads", kind, n6),
             sprintf("hotdeck_nn() defaults; machine of %d cores", parallel::detectCores()))
    one <- child_timed("hotdeck_nn(threads = 1)", kind, n6, call_nn(kind, "seed = 1", "threads = 1"), 1L)
    eight <- child_timed("hotdeck_nn(threads = 8)", kind, n6, call_nn(kind, "seed = 1", "threads = 8"), 8L)
    target(eight, one, 5, why = "the set-up in R and the index build run on one thread")
    if (kind == "A") target(eight, budget(10), 1, why = "the default metric costs twice squares per recipient")
    within("peak memory, 1 thread", one$rss_gb, 1, unit = "GB")
    within("peak memory, 8 threads", eight$rss_gb, 1, unit = "GB")
  }
}

# ---- k = 5 with random ties against k = 1 with first ties --------------------

if (want("k5") && have_time) {
  workload(sprintf("A, %.0f rows: k = 5, ties = \"random\" against k = 1, ties = \"first\"", n6),
           "one thread, the default metric")
  k1 <- child_timed("hotdeck_nn(k = 1, ties = \"first\")", "A", n6, call_nn("A", "ties = 'first'", "threads = 1"))
  k5 <- child_timed("hotdeck_nn(k = 5, ties = \"random\")", "A", n6,
                    call_nn("A", "k = 5", "ties = 'random'", "seed = 1", "threads = 1"))
  target(k5, k1, 0.5, why = "the five nearest need a larger ball than the nearest")
}

# ---- donor_limit = 1 ------------------------------------------------------------

if (want("limit") && have_time) {
  workload(sprintf("A, %.0f rows, donor_limit = 1, one thread", n6), "the default metric and ties")
  z <- child_timed("hotdeck_nn(donor_limit = 1)", "A", n6, call_nn("A", "donor_limit = 1", "seed = 1", "threads = 1"))
  target(z, budget(60), 1, why = "used-up donors push later recipients farther out; served in data order")
  z <- child_timed("hotdeck_nn(donor_limit = 1, method = \"squared\")", "A", n6,
                   call_nn("A", "donor_limit = 1", "method = 'squared'", "seed = 1", "threads = 1"))
  ratio_info(z, budget(60), why = "the same with squares, for comparison")
}

# ---- many missing patterns (issue 19, row 6) ------------------------------------

patterns_data <- function(n, seed = 1L) {
  set.seed(seed)
  d <- as.data.frame(matrix(rnorm(n * 25), n, 25))
  for (j in 1:25) d[[j]][runif(n) < runif(1, 0.05, 0.2)] <- NA
  d$m1 <- rnorm(n)
  d$m2 <- rnorm(n)
  d
}
if (want("patterns")) {
  workload("25 imputed variables 5-20% missing each, 2 matching variables",
           "hotdeck_nn() defaults, one thread; against one call per variable (25 calls)")
  sizes <- if (quick) c(5000, 20000) else c(5000, 20000, 80000)
  secs <- numeric()
  for (n in sizes) {
    d <- patterns_data(n)
    z <- timed(sprintf("hotdeck_nn(), %.0f rows", n), function() {
      suppressWarnings(hotdeck_nn(d, 1:25, c("m1", "m2"), seed = 1, threads = 1))
    }, reps = 3L)
    secs <- c(secs, z$seconds)
    if (n == max(sizes)) {
      per <- timed(sprintf("one call per variable, %.0f rows", n), function() {
        for (j in 1:25) suppressWarnings(hotdeck_nn(d, j, c("m1", "m2"), seed = 1, threads = 1))
      }, reps = 3L)
      target(z, per, 1 / 3, why = "parts and pools per pattern")
    }
  }
  expo <- log(secs[length(secs)] / secs[1L]) / log(sizes[length(sizes)] / sizes[1L])
  within(sprintf("exponent of time in rows, %.0f to %.0f", sizes[1L], max(sizes)), expo, 1.3, unit = "")
  if (have_time && !quick) {
    f <- tempfile(fileext = ".R")
    writeLines(c("suppressPackageStartupMessages(library(Zelbrant))",
                 paste("patterns_data <-", paste(deparse(patterns_data), collapse = "\n")),
                 "d <- patterns_data(80000)", "invisible(gc())",
                 "x <- suppressWarnings(hotdeck_nn(d, 1:25, c('m1', 'm2'), seed = 1, threads = 1))",
                 "cat('DATA', as.numeric(object.size(d)), '\\n')"), f)
    log <- system2("/usr/bin/time", c("-v", file.path(R.home("bin"), "Rscript"), f), stdout = TRUE, stderr = TRUE,
                   env = "OMP_THREAD_LIMIT=1")
    data_b <- as.numeric(sub("DATA ", "", grep("^DATA", log, value = TRUE)))
    rss <- as.numeric(sub(".*: ", "", grep("Maximum resident set size", log, value = TRUE))) * 1024
    within("peak memory of the process over the data, 80,000 rows", rss / data_b, 10, unit = "x",
           why = "R's own start-up memory is part of the process's peak")
    unlink(f)
  }
}

# ---- n / 10 classes with k = 2 (issue 19, row 7) ---------------------------------

classes_data <- function(n, seed = 1L) {
  set.seed(seed)
  d <- data.frame(x1 = rnorm(n), x2 = rnorm(n), g = sample.int(n %/% 10, n, TRUE))
  d$y <- d$x1 + rnorm(n)
  d$y[runif(n) < 0.25] <- NA
  d
}
if (want("classes")) {
  workload("n / 10 classes, hotdeck_nn(k = 2, by = )", "two matching variables, one thread")
  sizes <- if (quick) c(1e4, 1e5) else c(1e5, 1e6)
  secs <- vapply(sizes, function(n) {
    d <- classes_data(n)
    timed(sprintf("hotdeck_nn(k = 2, by = \"g\"), %.0f rows", n), function() {
      suppressWarnings(hotdeck_nn(d, "y", c("x1", "x2"), by = "g", k = 2, seed = 1, threads = 1))
    }, reps = 3L)$seconds
  }, 0)
  within(sprintf("exponent of time in rows, %.0f to %.0f", sizes[1L], sizes[2L]),
         log(secs[2L] / secs[1L]) / log(sizes[2L] / sizes[1L]), 1.1, unit = "")
}

# ---- identical donors (issue 19, row 8) --------------------------------------------

if (want("duplicates")) {
  workload("identical donors, and 10 distinct donor points under donor_limit = 1", "one thread")
  sizes <- if (quick) c(1e4, 1e5) else c(1e5, 1e6)
  for (case in c("identical", "ten points, donor_limit = 1")) {
    secs <- vapply(sizes, function(n) {
      set.seed(1)
      x <- if (case == "identical") rep(1, n) else sample(1:10, n, TRUE)
      d <- data.frame(x = x, y = c(rep(NA, n / 4), rnorm(n - n / 4)))
      lim <- if (case == "identical") Inf else 1
      timed(sprintf("%s, %.0f rows", case, n), function() {
        hotdeck_nn(d, "y", "x", donor_limit = lim, seed = 1, threads = 1)
      }, reps = 3L)$seconds
    }, 0)
    within(sprintf("%s: exponent of time in rows, %.0f to %.0f", case, sizes[1L], sizes[2L]),
           log(secs[2L] / secs[1L]) / log(sizes[2L] / sizes[1L]), 1.1, unit = "")
  }
}

finish()
