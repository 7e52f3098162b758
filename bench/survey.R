# Survey variances that include the imputation (replicate_imputation()).
#
#   1. A simulation: a finite population of 40,000 units in 4 strata
#      (16,000, 12,000, 8,000, 4,000), x ~ N(0, 1), y = 10 + 2 h + 3 x + e,
#      sd(e) = 3; a stratified simple random sample of 500 (150, 125, 125,
#      100) without replacement; y missing at random within the 8 cells
#      (stratum x sign of x) with probability 0.2 (x < 0) or 0.3 (x > 0),
#      about 25% in all; y imputed by hotdeck_random() within the cells
#      (selection "srswr", the default). Estimands: the population mean
#      and total of y. Per replication the 95% normal interval with three
#      variances: the bootstrap with re-imputation (survey's "bootstrap",
#      B replicates), the Rao-Shao adjusted jackknife (survey's "JKn", one
#      replicate per unit), and the naive bootstrap variance (imputed
#      values taken as observed). Reported: coverage, and the relative
#      bias of each variance against the empirical variance of the
#      estimate over the replications. Target: coverage >= 0.93 with the
#      imputation-aware variances.
#   2. Cost: 10^5 rows in 100 strata (the cells), y 25% missing, 80
#      bootstrap replicates: replicate_imputation() against one
#      hotdeck_random() call (target <= 80x), and the peak memory of the
#      call above what it was before, with 20 and 80 replicates, in a fresh
#      R process (peak read from /proc): the replicates keep the donors of
#      the imputed cells only, never a copy of the data (target: the peak
#      below one plain copy of the data per replicate; what it holds
#      beyond the donors is garbage of the replicates' work that R's
#      collector reclaims when the heap grows, about in proportion to what
#      the session holds, here mostly the design's replicate weights).
#
# Usage: Rscript bench/survey.R [--full]   (full: 500 replications, B = 100,
# on 4 cores, about 5 minutes; quick: 60 replications, B = 50)

.f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
source(file.path(dirname(normalizePath(.f)), "common.R"))

if (!have("survey")) {
  missing_peer("survey")
  finish()
  quit(save = "no")
}
suppressPackageStartupMessages(library(survey))

# ---- memory, in a child process ---------------------------------------------

rss <- function(what) {
  s <- readLines("/proc/self/status")
  as.double(sub("^[^0-9]*([0-9]+).*$", "\\1", grep(sprintf("^%s:", what), s, value = TRUE))) * 1024
}
reset_peak <- function() try(cat("5", file = "/proc/self/clear_refs"), silent = TRUE)

cost_data <- function(n = 1e5, H = 100) {
  set.seed(1)
  d <- data.frame(h = sample.int(H, n, TRUE), x = stats::rnorm(n))
  d$y <- d$x + d$h / 10 + stats::rnorm(n)
  d$y[stats::runif(n) < 0.25] <- NA
  d$pw <- 1000 / tabulate(d$h)[d$h]
  d
}

cost_design <- function(d, R) {
  set.seed(2)
  as.svrepdesign(svydesign(~1, strata = ~h, weights = ~pw, data = d), type = "bootstrap", replicates = R)
}

memory_case <- function(n, R) {
  d <- cost_data(n)
  rd <- cost_design(d, R)
  invisible(gc())
  base <- rss("VmRSS")
  reset_peak()
  t0 <- now()
  ri <- replicate_imputation(rd, hotdeck_random, variables = "y", by = "h", seed = 1)
  secs <- now() - t0
  peak <- rss("VmHWM") - base
  list(n = n, R = R, seconds = secs, peak = peak, data = as.double(utils::object.size(d)),
       design = as.double(utils::object.size(rd)), cells = as.double(utils::object.size(ri$cells)),
       imputed = sum(is.na(d$y)))
}

a <- commandArgs(TRUE)
if (length(a) >= 3L && a[1L] == "--memory") {
  saveRDS(memory_case(as.double(a[2L]), as.integer(a[3L])), a[4L])
  quit(save = "no")
}

run_memory <- function(n, R) {
  out <- tempfile(fileext = ".rds")
  script <- file.path(bench_dir, "survey.R")
  status <- system2(file.path(R.home("bin"), "Rscript"),
                    c(shQuote(script), "--memory", format(n, scientific = FALSE), R, shQuote(out)))
  if (status != 0L || !file.exists(out)) return(NULL)
  readRDS(out)
}

# ---- the simulation ---------------------------------------------------------

population <- function() {
  set.seed(20261225)
  Nh <- c(16000, 12000, 8000, 4000)
  h <- rep(seq_along(Nh), Nh)
  x <- stats::rnorm(length(h))
  data.frame(h = h, g = as.integer(x > 0), x = x, y = 10 + 2 * h + 3 * x + 3 * stats::rnorm(length(h)))
}

one_replication <- function(i, pop, nh, B) {
  set.seed(i)
  Nh <- tabulate(pop$h)
  rows <- unlist(lapply(seq_along(nh), function(k) sample(which(pop$h == k), nh[k])))
  s <- pop[rows, ]
  s$pw <- (Nh / nh)[s$h]
  s$y[stats::runif(nrow(s)) < ifelse(s$g == 1, 0.3, 0.2)] <- NA
  des <- svydesign(~1, strata = ~h, weights = ~pw, data = s)
  boot <- as.svrepdesign(des, type = "bootstrap", replicates = B)
  jk <- as.svrepdesign(des, type = "JKn")
  rb <- replicate_imputation(boot, hotdeck_random, variables = "y", by = c("h", "g"), seed = i)
  rj <- replicate_imputation(jk, hotdeck_random, variables = "y", by = c("h", "g"), seed = i,
                             adjust = "rao-shao")
  stats <- function(d) {
    m <- svymean(~y, d)
    t <- svytotal(~y, d)
    c(mean = coef(m)[[1L]], mean_v = vcov(m)[1L, 1L], total = coef(t)[[1L]], total_v = vcov(t)[1L, 1L])
  }
  rbind(boot = stats(rb), jk = stats(rj), naive = stats(rb$design))
}

nrep <- scaled(500L, 60L)
B <- scaled(100L, 50L)
cores <- 4L
pop <- population()
truth <- c(mean = mean(pop$y), total = sum(pop$y))
nh <- c(150, 125, 125, 100)
workload(sprintf("imputation-aware variances: %d replications of a stratified sample of %d", nrep, sum(nh)),
         sprintf(paste("population of %d in 4 strata; 25%% of y missing at random within 8 cells;",
                       "hotdeck_random() within cells (srswr); bootstrap B = %d, JKn %d replicates; %d cores"),
                 nrow(pop), B, sum(nh), cores))
say("   load: ", trimws(system("uptime", intern = TRUE)))
t0 <- now()
runs <- parallel::mclapply(seq_len(nrep), one_replication, pop = pop, nh = nh, B = B,
                           mc.cores = cores, mc.preschedule = FALSE)
bad <- vapply(runs, function(r) !is.matrix(r), logical(1))
if (any(bad)) say("   ", sum(bad), " replications failed: ", as.character(runs[[which(bad)[1L]]]))
runs <- runs[!bad]
say(sprintf("   %d replications in %.0f s", length(runs), now() - t0))
labels <- c(boot = "bootstrap, re-imputed", jk = "jackknife, Rao-Shao", naive = "naive (bootstrap)")
say(sprintf("   %-24s %-6s %9s %9s %10s", "variance", "", "coverage", "rel.bias", "mean SE"))
for (est in c("mean", "total")) {
  vals <- vapply(runs, function(r) r["boot", est], 0)
  emp <- stats::var(vals)
  for (k in names(labels)) {
    v <- vapply(runs, function(r) r[k, paste0(est, "_v")], 0)
    cover <- mean(abs(vals - truth[[est]]) <= stats::qnorm(0.975) * sqrt(v))
    rb <- mean(v) / emp - 1
    say(sprintf("   %-24s %-6s %9.3f %+9.3f %10.4g", labels[[k]], est, cover, rb, mean(sqrt(v))))
    if (k != "naive") {
      within(sprintf("%s: miss rate of the 95%% interval of the %s (1 - coverage)", labels[[k]], est),
             1 - cover, 0.07, unit = "",
             why = "the Monte Carlo error of the replications (sd of a coverage near 0.95 over 500: 0.01)")
    } else {
      record_target("info", sprintf("naive variance: coverage of the %s", est), "", value = cover,
                    why = sprintf("imputed values taken as observed: relative bias of the variance %+.2f", rb))
    }
  }
  say(sprintf("   %s: bias of the estimate %+.3g (%.2f Monte Carlo SEs), empirical SE %.4g", est,
              mean(vals) - truth[[est]], (mean(vals) - truth[[est]]) / sqrt(emp / length(vals)), sqrt(emp)))
}

# ---- cost -------------------------------------------------------------------

n <- scaled(1e5, 2e4)
R <- 80L
workload(sprintf("cost: replicate_imputation() over %d bootstrap replicates of %s rows", R,
                 format(n, big.mark = ",", scientific = FALSE)),
         "100 strata (the cells), y 25% missing; hotdeck_random(variables = \"y\", by = \"h\") against one call of it")
say("   load: ", trimws(system("uptime", intern = TRUE)))
d <- cost_data(n)
rd <- cost_design(d, R)
one <- timed("hotdeck_random(), one imputation", function() hotdeck_random(d, "y", by = "h", seed = 1))
all <- timed(sprintf("replicate_imputation(), %d replicates", R),
             function() replicate_imputation(rd, hotdeck_random, variables = "y", by = "h", seed = 1),
             reps = 3L)
within(sprintf("time of %d replicates / one imputation", R), all$seconds / one$seconds, 80, unit = "x",
       why = "each replicate draws every imputed cell of the data set again, with its weights")
if (file.exists("/proc/self/status")) {
  mb <- function(b) sprintf("%.1f MB", b / 2^20)
  for (r in c(20L, 80L)) {
    got <- run_memory(n, r)
    if (is.null(got)) {
      say("   the child process failed")
      next
    }
    say(sprintf(paste("   %d replicates: %.2f s; the data %s, %d imputed cells, the replicate design %s;",
                      "kept per replicate: the donors, %s (%d plain copies of the data: %s);",
                      "peak above the start %s = %.2fx the data, %.2fx the design"),
                r, got$seconds, mb(got$data), got$imputed, mb(got$design), mb(got$cells), r,
                mb(r * got$data), mb(got$peak), got$peak / got$data, got$peak / got$design))
    if (r == 80L) {
      within("peak memory of 80 replicates / 80 plain copies of the data", got$peak / (r * got$data), 1,
             unit = "x", why = "garbage of the replicates' work that R's collector has not yet reclaimed")
    }
  }
}

finish()
