# Multiple imputation: is it proper, and what does it hold in memory?
#
#   1. A MAR simulation, every method on the same data in one run:
#      x1, x2 standard normal with correlation 0.5, y = 1 + x1 + x2 + e,
#      sd(e) = 1.5, n = 500; y missing with probability
#      plogis(-1.2 + 0.8 x1 + 0.5 x2) (about 30%). Estimands: the mean of y
#      (true 1) and the slopes of lm(y ~ x1 + x2) (true 1 and 1), pooled by
#      Rubin's rules with m = 20 (Barnard-Rubin degrees of freedom).
#      Reported per method: bias, empirical SE (sd of the estimates over
#      replications), model SE (mean pooled SE), their ratio, coverage of
#      the 95% interval and its mean width. Targets: coverage within 0.03
#      of mice pmm's, model SE / empirical SE >= 0.93.
#   2. Memory: m = 1000 on 10^4 rows, and hotdeck_random(m = 10) on 10^7
#      rows (target: peak memory <= 1.5x the data), each in a fresh R
#      process whose peak resident memory is read from /proc.
#
# Usage: Rscript bench/mi.R --full [REPLICATIONS]   (500 by default, on 4
# cores: about 3 minutes; without --full 40 replications and smaller memory
# cases, to try it out)

.f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
source(file.path(dirname(normalizePath(.f)), "common.R"))

# ---- memory, in a child process ---------------------------------------------

# The resident memory now and its peak since the last reset, in bytes.
rss <- function(what) {
  s <- readLines("/proc/self/status")
  as.double(sub("^[^0-9]*([0-9]+).*$", "\\1", grep(sprintf("^%s:", what), s, value = TRUE))) * 1024
}
reset_peak <- function() try(cat("5", file = "/proc/self/clear_refs"), silent = TRUE)

memory_case <- function(case, n, m) {
  set.seed(1)
  d <- data.frame(g = sample.int(100L, n, replace = TRUE), x = stats::rnorm(n),
                  y1 = stats::rnorm(n), y2 = stats::rnorm(n))
  d$y1[stats::runif(n) < 0.2] <- NA
  d$y2[stats::runif(n) < 0.2] <- NA
  invisible(gc())
  base <- rss("VmRSS")
  reset_peak()
  t0 <- now()
  mi <- hotdeck_random(d, c("y1", "y2"), by = "g", m = m, seed = 1)
  secs <- now() - t0
  peak <- rss("VmHWM") - base
  one <- if (m > 1L) complete_mi(mi, 1) else mi
  attr(one, "imputation") <- NULL
  list(case = case, n = n, m = m, seconds = secs, peak = peak,
       data = as.double(utils::object.size(d)), object = as.double(utils::object.size(mi)),
       completed = as.double(utils::object.size(one)), ok = !anyNA(one$y1[!is.na(d$y1)]))
}

a <- commandArgs(TRUE)
if (length(a) >= 4L && a[1L] == "--memory") {
  saveRDS(memory_case(a[2L], as.double(a[3L]), as.integer(a[4L])), a[5L])
  quit(save = "no")
}

run_memory <- function(case, n, m) {
  out <- tempfile(fileext = ".rds")
  script <- file.path(bench_dir, "mi.R")
  status <- system2(file.path(R.home("bin"), "Rscript"), c(shQuote(script), "--memory", shQuote(case),
                                                         format(n, scientific = FALSE), m, shQuote(out)))
  if (status != 0L || !file.exists(out)) return(NULL)
  readRDS(out)
}

# ---- the simulation ---------------------------------------------------------

sim_data <- function(n = 500) {
  x1 <- stats::rnorm(n)
  x2 <- 0.5 * x1 + sqrt(0.75) * stats::rnorm(n)
  y <- 1 + x1 + x2 + 1.5 * stats::rnorm(n)
  y[stats::runif(n) < stats::plogis(-1.2 + 0.8 * x1 + 0.5 * x2)] <- NA
  data.frame(y = y, x1 = x1, x2 = x2)
}

# One analysis of one completed data set: the estimates and their
# variances for the mean of y and the two slopes.
analyse <- function(d) {
  fit <- stats::lm.fit(cbind(1, d$x1, d$x2), d$y)
  r <- fit$residuals
  v <- chol2inv(qr.R(fit$qr)) * sum(r^2) / (nrow(d) - 3)
  c(est_mean = mean(d$y), est_b1 = fit$coefficients[[2L]], est_b2 = fit$coefficients[[3L]],
    var_mean = stats::var(d$y) / nrow(d), var_b1 = v[2L, 2L], var_b2 = v[3L, 3L])
}

# Rubin's rules over the analyses (a column per imputation), with the
# Barnard-Rubin degrees of freedom: estimate, pooled SE and the half-width
# of the 95% interval per estimand.
pool_rubin <- function(an, dfcom) {
  m <- ncol(an)
  out <- list()
  for (e in c("mean", "b1", "b2")) {
    q <- an[paste0("est_", e), ]
    u <- mean(an[paste0("var_", e), ])
    b <- if (m > 1L) stats::var(q) else 0
    t <- u + (1 + 1 / m) * b
    lambda <- (1 + 1 / m) * b / t
    df_old <- if (lambda > 0) (m - 1) / lambda^2 else Inf
    df_obs <- (dfcom[[e]] + 1) / (dfcom[[e]] + 3) * dfcom[[e]] * (1 - lambda)
    df <- if (is.finite(df_old)) df_old * df_obs / (df_old + df_obs) else df_obs
    out[[e]] <- c(est = mean(q), se = sqrt(t), half = stats::qt(0.975, df) * sqrt(t))
  }
  out
}

m_sim <- 20L
sim_methods <- list(
  "complete cases" = function(d, s) list(d[!is.na(d$y), ]),
  "mice pmm" = function(d, s) {
    mids <- mice::mice(d, m = m_sim, method = c(y = "pmm", x1 = "", x2 = ""), maxit = 1,
                       printFlag = FALSE, seed = s)
    lapply(seq_len(m_sim), function(j) mice::complete(mids, j))
  },
  "hotdeck_pmm(m = 20)" = function(d, s) complete_mi(hotdeck_pmm(d, "y", c("x1", "x2"), m = m_sim, seed = s), "all"),
  "hotdeck_pmm(m = 20, bootstrap = FALSE)" = function(d, s) {
    complete_mi(hotdeck_pmm(d, "y", c("x1", "x2"), m = m_sim, bootstrap = FALSE, seed = s), "all")
  },
  "hotdeck_nn(k = 5, m = 20)" = function(d, s) {
    complete_mi(hotdeck_nn(d, "y", c("x1", "x2"), k = 5, m = m_sim, seed = s), "all")
  },
  "hotdeck_nn(k = 1, m = 20)" = function(d, s) {
    complete_mi(hotdeck_nn(d, "y", c("x1", "x2"), m = m_sim, seed = s), "all")
  },
  "hotdeck_nn(k = 5), 20 seeds" = function(d, s) {
    lapply(seq_len(m_sim), function(j) hotdeck_nn(d, "y", c("x1", "x2"), k = 5, seed = s * 100L + j))
  },
  "hotdeck_random(abb, m = 20), x1 quintiles" = function(d, s) {
    d$cell <- findInterval(d$x1, stats::quantile(d$x1, c(0.2, 0.4, 0.6, 0.8)))
    complete_mi(hotdeck_random(d, "y", by = "cell", selection = "abb", m = m_sim, seed = s), "all")
  }
)
if (!have("mice")) {
  missing_peer("mice")
  sim_methods[["mice pmm"]] <- NULL
}

one_rep <- function(r) {
  set.seed(r)
  d <- sim_data()
  lapply(sim_methods, function(f) {
    sets <- f(d, r)
    an <- vapply(sets, analyse, double(6))
    dim(an) <- c(6L, length(sets))
    rownames(an) <- names(analyse(sets[[1L]]))
    nc <- nrow(sets[[1L]])
    pool_rubin(an, list(mean = nc - 1, b1 = nc - 3, b2 = nc - 3))
  })
}

given <- grep("^[0-9]+$", a, value = TRUE)
reps <- if (length(given)) as.integer(given[1L]) else if (quick) 40L else 500L
cores <- min(4L, parallel::detectCores())
workload(sprintf("MAR simulation: %d replications, m = %d, n = 500, about 30%% of y missing", reps, m_sim),
         sprintf("every method on the same data sets; %d cores (parallel::mclapply); true values 1, 1, 1", cores))
say(sprintf("   load before: %s", trimws(sub(".*load average:", "", system("uptime", intern = TRUE)))))
t0 <- now()
res <- parallel::mclapply(seq_len(reps), one_rep, mc.cores = cores, mc.preschedule = TRUE)
say(sprintf("   %d replications in %.0f s", reps, now() - t0))
bad <- vapply(res, inherits, logical(1), "try-error")
if (any(bad)) say(sprintf("   %d replications failed: %s", sum(bad), conditionMessage(attr(res[[which(bad)[1L]]], "condition"))))
res <- res[!bad]

truth <- c(mean = 1, b1 = 1, b2 = 1)
tab <- list()
for (meth in names(sim_methods)) {
  for (e in names(truth)) {
    x <- t(vapply(res, function(r) r[[meth]][[e]], double(3)))
    emp <- stats::sd(x[, "est"])
    tab[[length(tab) + 1L]] <- data.frame(
      method = meth, estimand = e, bias = mean(x[, "est"]) - truth[[e]], emp_se = emp,
      model_se = mean(x[, "se"]), ratio = mean(x[, "se"]) / emp,
      coverage = mean(abs(x[, "est"] - truth[[e]]) <= x[, "half"]), width = mean(2 * x[, "half"]),
      stringsAsFactors = FALSE)
  }
}
tab <- do.call(rbind, tab)
say(sprintf("   %-42s %-5s %8s %7s %8s %6s %8s %6s", "method", "", "bias", "emp SE", "model SE", "ratio",
            "coverage", "width"))
for (i in seq_len(nrow(tab))) {
  r <- tab[i, ]
  say(sprintf("   %-42s %-5s %+8.4f %7.4f %8.4f %6.3f %8.3f %6.3f", r$method, r$estimand, r$bias, r$emp_se,
              r$model_se, r$ratio, r$coverage, r$width))
}
# the Monte Carlo error of a coverage near 0.95 over these replications
say(sprintf("   (the standard error of a coverage of 0.95 over %d replications is %.3f)", length(res),
            sqrt(0.95 * 0.05 / length(res))))
record_mi_target <- function(meth, e, ratio, goal, met, what, why = NULL) {
  if (!met && !is.null(why)) say("      why: ", why)
  .results$targets[[length(.results$targets) + 1L]] <- data.frame(
    workload = .results$current, zelbrant = meth, peer = what, zel_s = NA, peer_s = NA, ratio = ratio,
    goal = goal, met = met, label = e, why = if (met || is.null(why)) NA_character_ else why,
    stringsAsFactors = FALSE)
}
# Why a method can miss the coverage or SE targets (printed where it does).
mi_why <- c(
  "hotdeck_nn(k = 1, m = 20)" = paste("one nearest donor per bootstrap resample: neighbouring recipients",
                                      "share donors, so the imputations vary too little; use k = 5"),
  "hotdeck_pmm(m = 20, bootstrap = FALSE)" = paste("posterior draws of the coefficients alone",
                                                   "(mice's type 1): the draw among k = 5 adds the rest"))
ref <- tab[tab$method == "mice pmm", ]
for (meth in c("hotdeck_pmm(m = 20)", "hotdeck_pmm(m = 20, bootstrap = FALSE)", "hotdeck_nn(k = 5, m = 20)",
               "hotdeck_nn(k = 1, m = 20)")) {
  for (e in names(truth)) {
    r <- tab[tab$method == meth & tab$estimand == e, ]
    gap <- if (nrow(ref)) r$coverage - ref$coverage[ref$estimand == e] else NA
    say(sprintf("   target %-38s %-5s coverage - mice's %+.3f (|.| <= 0.03: %s); model/empirical SE %.3f (>= 0.93: %s)",
                meth, e, gap, if (isTRUE(abs(gap) <= 0.03)) "MET" else "NOT MET", r$ratio,
                if (r$ratio >= 0.93) "MET" else "NOT MET"))
    why <- if (meth %in% names(mi_why)) mi_why[[meth]] else "the Monte Carlo error of these replications (above)"
    record_mi_target(meth, e, gap, "|gap| <= 0.03", isTRUE(abs(gap) <= 0.03), "coverage - mice pmm's", why)
    record_mi_target(meth, e, r$ratio, ">= 0.93", r$ratio >= 0.93, "model SE / empirical SE", why)
  }
}

# ---- memory -----------------------------------------------------------------

mb <- function(b) sprintf("%.1f MB", b / 2^20)
if (file.exists("/proc/self/status")) {
  cases <- list(list("m = 1000 on 10^4 rows", scaled(1e4, 1e4), scaled(1000L, 200L)),
                list("m = 10 on 10^7 rows", scaled(1e7, 1e6), 10L))
  for (cs in cases) {
    workload(sprintf("memory of hotdeck_random(), %s", cs[[1L]]),
             "columns g (100 classes), x, y1, y2; y1 and y2 20% missing; by = \"g\"; a fresh R process")
    got <- run_memory(cs[[1L]], cs[[2L]], cs[[3L]])
    if (is.null(got)) {
      say("   the child process failed")
      next
    }
    say(sprintf("   %d rows, m = %d: %.1f s; the data %s, one completed data set %s, %d plain copies %s",
                got$n, got$m, got$seconds, mb(got$data), mb(got$completed), got$m, mb(got$m * got$completed)))
    say(sprintf("   the object %s; peak memory of the call above the data %s = %.2fx the data",
                mb(got$object), mb(got$peak), got$peak / got$data))
    if (got$m == 10L) {
      met <- got$peak <= 1.5 * got$data
      say(sprintf("   target peak <= 1.5x the data: %s", if (met) "MET" else "NOT MET"))
      record_mi_target("hotdeck_random(m = 10)", "", got$peak / got$data, "<= 1.5x", met, "peak / data")
    } else {
      met <- got$peak <= got$m * got$completed
      say(sprintf("   target about the size of the completed data or less (%s): %s",
                  mb(got$m * got$completed), if (met) "MET" else "NOT MET"))
      record_mi_target("hotdeck_random(m = 1000)", "", got$peak / (got$m * got$completed), "<= 1x", met,
                       "peak / m completed copies")
    }
  }
}

finish()
