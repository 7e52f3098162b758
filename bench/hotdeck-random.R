# Random hot deck within imputation cells: 10^6 rows, 100 cells, three
# variables with 10% missing each, against simputation::impute_rhd() and
# VIM::hotdeck() on the same data; then m = 10 imputations against one, and
# the k-nearest and random-ties paths of hotdeck_nn(); then the cost of many
# missing patterns and of many small classes under donor limits, each call
# in a child process (hotdeck-random-child.R) for its peak memory, against
# another build of the package when ZELBRANT_BASELINE_LIB names its library.
#
# Usage: Rscript bench/hotdeck-random.R
#        ZELBRANT_BASELINE_LIB=/path/to/lib Rscript bench/hotdeck-random.R

.f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
source(file.path(dirname(normalizePath(.f)), "common.R"))

cells_data <- function(n, cells, seed) {
  set.seed(seed)
  d <- data.frame(g = sample.int(cells, n, TRUE), a = rnorm(n), b = rnorm(n), c = rnorm(n))
  for (v in c("a", "b", "c")) d[[v]][sample.int(n, n %/% 10)] <- NA
  d
}

n <- scaled(1e6, 1e5)
d <- cells_data(n, 100L, 1L)
nrec <- sum(!complete.cases(d))
workload(sprintf("random hot deck, %d rows, 100 cells, 3 variables", n),
         sprintf("10%% missing per variable, %d recipients; srswr, m = 1", nrec))
semantics("Zelbrant draws one donor per recipient among the rows of its cell observed in every ",
          "variable it misses, so a row's values stay together; simputation::impute_rhd() ",
          "(pool = \"complete\") draws from the rows complete in all three; VIM::hotdeck() ",
          "fills each variable on its own from a random sort within the cell. All fill every cell.")
z1 <- timed("Zelbrant hotdeck_random()", function() hotdeck_random(d, by = "g", seed = 1))
check("every missing cell filled", !anyNA(z1$value))
target(z1, budget(0.3), 1, why = "the fixed costs of the data-set layer (missing cells, donor pools, transfer) come to about 0.25 s")
if (have("simputation")) {
  sp <- timed("simputation::impute_rhd()", function() simputation::impute_rhd(d, a + b + c ~ g), reps = 3L)
  target(z1, sp, 10, why = "Zelbrant's time is mostly the fixed costs of the data-set layer (missing cells, donor pools, the transfer, the record), not the draws")
} else missing_peer("simputation")
if (have("VIM")) {
  vh <- timed("VIM::hotdeck(domain_var = \"g\")", function() {
    VIM::hotdeck(d, variable = c("a", "b", "c"), domain_var = "g", imp_var = FALSE)
  }, reps = 3L)
  target(z1, vh, 10, why = "Zelbrant's time is mostly the fixed costs of the data-set layer (missing cells, donor pools, the transfer, the record), not the draws")
} else missing_peer("VIM")

for (sel in c("srswor", "abb")) {
  timed(sprintf("Zelbrant hotdeck_random(selection = \"%s\")", sel),
        function() hotdeck_random(d, by = "g", selection = sel, seed = 1))
}
w <- runif(n)
timed("Zelbrant hotdeck_random(selection = \"weighted\")",
      function() hotdeck_random(d, by = "g", selection = "weighted", survey_weights = w, seed = 1))

workload(sprintf("multiple imputation, %d rows, 100 cells, m = 10", n),
         "the same data; the donor pools are set up once for all imputations")
z10 <- timed("Zelbrant hotdeck_random(m = 10)", function() hotdeck_random(d, by = "g", m = 10, seed = 1),
             units = 10, unit_name = "imputation", reps = 3L)
z1u <- z1
z1u$contender <- "Zelbrant hotdeck_random(m = 1)"
target(z10, z1u, 1, label = "m = 10 within 10 x m = 1",
       why = "each imputation draws and records its own donors; only the pools are shared")

nk <- scaled(20000L, 5000L)
set.seed(2)
e <- data.frame(x1 = sample(1:5, nk, TRUE), x2 = sample(1:5, nk, TRUE), x3 = round(runif(nk), 1), y = rnorm(nk))
e$y[sample.int(nk, nk %/% 5)] <- NA
workload(sprintf("k nearest donors, %d rows, 3 coarse matching variables", nk),
         sprintf("%d recipients, %d donors; brute force over every pool", nk %/% 5, nk - nk %/% 5))
semantics("k = 1 with ties = \"first\" is the exact nearest-neighbour search; k = 5 and ",
          "ties = \"random\" go through the per-recipient draw")
n1 <- timed("Zelbrant hotdeck_nn()", function() hotdeck_nn(e, "y"))
tr <- timed("Zelbrant hotdeck_nn(ties = \"random\")", function() hotdeck_nn(e, "y", ties = "random", seed = 1))
k5 <- timed("Zelbrant hotdeck_nn(k = 5)", function() hotdeck_nn(e, "y", k = 5, seed = 1))
ratio_info(k5, n1, why = "what the draw among the k nearest costs beside the exact search")
if (have("VIM")) {
  vk <- timed("VIM::kNN(k = 5)", function() VIM::kNN(e, "y", dist_var = c("x1", "x2", "x3"), k = 5, imp_var = FALSE),
              reps = 3L)
  ratio_info(k5, vk, why = "VIM::kNN(k = 5) aggregates the five neighbours' values; Zelbrant draws one of them")
} else missing_peer("VIM")

# ---- scaling: many missing patterns, many classes under limits ---------------

# Median seconds and largest peak resident memory of `reps` child runs of one
# workload, with the package of library `lib` (this build when NULL).
child_runs <- function(what, n, lib = NULL, reps = 3L) {
  out <- tempfile()
  gnu_time <- file.exists("/usr/bin/time")
  env <- if (is.null(lib)) character() else paste0("R_LIBS=", lib)
  runs <- lapply(seq_len(reps), function(i) {
    mem <- tempfile()
    args <- c(file.path(R.home("bin"), "Rscript"), file.path(bench_dir, "hotdeck-random-child.R"), out, what, n)
    if (gnu_time) args <- c("/usr/bin/time", "-f", "%M", "-o", mem, args)
    status <- system2(args[1L], args[-1L], env = env, stdout = FALSE, stderr = FALSE)
    if (status != 0L || !file.exists(out)) return(c(NA, NA, NA, NA))
    got <- as.numeric(readLines(out))
    c(got, if (gnu_time) as.numeric(readLines(mem)[1L]) * 1024 else NA)
  })
  r <- do.call(rbind, runs)
  list(seconds = stats::median(r[, 1L]), data = r[1L, 2L], left = r[1L, 3L], peak = max(r[, 4L]))
}

scaling <- function(what, sizes, title, detail) {
  base <- Sys.getenv("ZELBRANT_BASELINE_LIB")
  workload(title, detail)
  # what R, the package and the data take before the call
  idle <- child_runs(what, 10, reps = 1L)$peak
  say(sprintf("   (an R process on 10 rows peaks at %.0f MB: the memory figures below add %s)", idle / 2^20,
              "the peak above it, over the data"))
  got <- list()
  for (lib in c("", base)) {
    if (lib == "" && length(got)) next
    name <- if (lib == "") "this build" else "baseline build"
    secs <- numeric()
    for (n in sizes) {
      r <- child_runs(what, n, if (lib == "") NULL else lib)
      secs <- c(secs, r$seconds)
      say(sprintf("   %-14s n = %8.0f  %10s  peak %7.0f MB  (data %.1f MB, above idle / data %.1f)%s", name, n,
                  fmt_time(r$seconds), r$peak / 2^20, r$data / 2^20, (r$peak - idle) / r$data,
                  if (is.na(r$seconds)) "  failed (no memory?)" else ""))
      .results$timings[[length(.results$timings) + 1L]] <- data.frame(
        workload = title, contender = sprintf("%s, n = %.0f", name, n), seconds = r$seconds,
        reps = 3L, units = n, stringsAsFactors = FALSE)
    }
    ok <- is.finite(secs) & secs > 0
    if (sum(ok) >= 2L) {
      e <- stats::coef(stats::lm(log(secs[ok]) ~ log(sizes[ok])))[[2L]]
      say(sprintf("   %-14s exponent of time in rows: %.2f", name, e))
    }
    got[[name]] <- secs
  }
  invisible(got)
}

patterns <- scaled(c(5000, 20000, 80000), c(2000, 8000))
scaled_pat <- scaling("patterns", patterns, "random hot deck, many missing patterns",
        "25 imputed variables 5% to 20% missing each, 2 complete ones; srswr, one call; time and peak memory per size")
source(file.path(bench_dir, "hotdeck-random-child.R"))
big <- random_workload("patterns", max(patterns))
vars <- paste0("V", 1:25)
zp <- timed(sprintf("Zelbrant hotdeck_random(), n = %.0f", max(patterns)), function() big$call(big$data), reps = 3L)
per_var <- timed("hotdeck_random(), one call per variable", function() {
  d <- big$data
  for (v in vars) d <- hotdeck_random(d, v, seed = 1)
  d
}, reps = 3L)
target(zp, per_var, 1 / 3, label = "within 3x one call per variable")
if (have("VIM")) {
  vp <- timed("VIM::hotdeck(), each variable on its own", function() {
    VIM::hotdeck(big$data, variable = vars, imp_var = FALSE)
  }, reps = 3L)
  target(zp, vp, 1 / 3, label = "within 3x the per-variable peer")
} else missing_peer("VIM")
# every selection, and donor limits, on many patterns: one pass each
for (n in scaled(c(80000, 320000), c(8000, 32000))) {
  w <- random_workload("patterns", n)
  wt <- runif(n)
  workload(sprintf("random hot deck, many missing patterns, %d rows, each selection", n),
           "25 imputed variables 5% to 20% missing each; m = 1")
  for (sel in c("srswr", "srswor", "weighted", "abb")) {
    timed(sprintf("hotdeck_random(selection = \"%s\")", sel), function() {
      hotdeck_random(w$data, vars, selection = sel, survey_weights = if (sel == "weighted") wt, seed = 1)
    }, reps = 3L)
  }
  timed("hotdeck_random(donor_limit = 1)", function() {
    suppressWarnings(hotdeck_random(w$data, vars, donor_limit = 1, seed = 1))
  }, reps = 3L)
}

# threads: classes are shared out among them (the one-core limit that
# common.R sets for other libraries is lifted here, since thread_count()
# obeys it too)
n <- scaled(320000, 32000)
w <- random_workload("patterns", n)
w$data$g <- sample.int(1000L, n, TRUE)
workload(sprintf("random hot deck, many missing patterns, %d rows, 1000 classes, m = 5", n),
         "threads 1, 2, 4: the same draws; the whole call, and the compiled draws alone")
old_limit <- Sys.getenv("OMP_THREAD_LIMIT")
Sys.unsetenv("OMP_THREAD_LIMIT")
ns <- asNamespace("Zelbrant")
g <- match(w$data$g, unique(w$data$g))
lay <- ns$pool_layout(is.na(as.matrix(w$data[vars])), g, "pattern")
cells <- lapply(vars, function(v) which(is.na(w$data[[v]])))
hashes <- ns$class_hashes(list(w$data$g), g)
for (sel in c("srswr", "abb")) {
  for (th in c(1L, 2L, 4L)) {
    timed(sprintf("hotdeck_random(selection = \"%s\", threads = %d)", sel, th), function() {
      hotdeck_random(w$data, vars, by = "g", selection = sel, m = 5, seed = 1, threads = th)
    }, reps = 3L)
    timed(sprintf("  its draws alone, threads = %d", th), function() {
      ns$random_draws(lay, cells, sel, NULL, .Machine$double.xmax, 1L, hashes, 5L, th)
    }, reps = 3L)
  }
}
Sys.setenv(OMP_THREAD_LIMIT = old_limit)

classes <- scaled(c(1e5, 1e6), c(1e4, 1e5))
scaling("classes", classes, "random hot deck, n / 10 classes, donor_limit = 2",
        "3 variables 10% missing; one call; time per size")

finish()
