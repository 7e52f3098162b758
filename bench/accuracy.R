# Accuracy of the hot decks on real data with values masked at random,
# beside VIM::kNN() and simputation's random and k-nearest hot decks.
#
# The complete rows of the numeric columns of seven data sets (airquality,
# mtcars, iris, VIM::sleep, mice::boys, swiss, MASS::Boston) get 10% or 30%
# of their cells masked completely at random (no row loses all of them),
# several times over; every method imputes the masked data and is scored on
# the masked cells against the true values:
#   NRMSE      root mean squared error / sd of the true variable, averaged
#              over variables;
#   |bias|     |mean of the completed variable - true mean| / sd, averaged;
#   var ratio  variance of the completed variable / true variance, averaged
#              (1 keeps the spread; shrinking methods fall below);
#   cor err    mean absolute difference between the correlation matrices of
#              the completed and the true data;
#   filled     share of masked cells that received a value.
# Then the bias that first-row ties give on coarse matching variables,
# measured on mice::nhanes2.
#
# Then the misclassification of factor targets, on mice::boys.
#
# Usage: Rscript bench/accuracy.R   (a few minutes; quick mode: 1 replicate)

.f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
source(file.path(dirname(normalizePath(.f)), "common.R"))

numeric_complete <- function(d) {
  d <- as.data.frame(d)
  d <- d[vapply(d, is.numeric, logical(1))]
  d <- d[stats::complete.cases(d), , drop = FALSE]
  d[] <- lapply(d, as.double)
  rownames(d) <- NULL
  d
}

pkg_data <- function(pkg, name) {
  e <- new.env()
  utils::data(list = name, package = pkg, envir = e)
  e[[name]]
}

sets <- list(airquality = airquality, mtcars = mtcars, iris = iris, swiss = swiss)
if (have("VIM")) sets$sleep <- pkg_data("VIM", "sleep")
if (have("mice")) sets$boys <- pkg_data("mice", "boys")
if (have("MASS")) sets$Boston <- pkg_data("MASS", "Boston")
sets <- lapply(sets, numeric_complete)
for (p in c("VIM", "mice", "MASS")) if (!have(p)) missing_peer(p)

mask <- function(d, rate) {
  m <- matrix(stats::runif(nrow(d) * ncol(d)) < rate, nrow(d))
  full <- which(rowSums(m) == ncol(d))
  for (i in full) m[i, sample.int(ncol(d), 1L)] <- FALSE
  x <- d
  x[m] <- NA
  list(data = x, mask = m)
}

methods <- list(
  "Zelbrant hotdeck_nn(scale = \"sd\")" = function(x, s) hotdeck_nn(x, scale = "sd"),
  "Zelbrant hotdeck_nn(scale = \"range\")" = function(x, s) hotdeck_nn(x, scale = "range"),
  "Zelbrant hotdeck_nn(sd, ties = \"random\")" = function(x, s) hotdeck_nn(x, scale = "sd", ties = "random", seed = s),
  "Zelbrant hotdeck_nn(sd, k = 3)" = function(x, s) hotdeck_nn(x, scale = "sd", k = 3, seed = s),
  "Zelbrant hotdeck_nn(sd, k = 5)" = function(x, s) hotdeck_nn(x, scale = "sd", k = 5, seed = s),
  "Zelbrant hotdeck_nn(sd, k = 5, \"inverse\")" = function(x, s) hotdeck_nn(x, scale = "sd", k = 5, draw = "inverse", seed = s),
  "Zelbrant hotdeck_alloc(sd, capacity = 3)" = function(x, s) hotdeck_alloc(x, scale = "sd", capacity = 3),
  "Zelbrant hotdeck_alloc()" = function(x, s) hotdeck_alloc(x),
  "Zelbrant hotdeck_random(\"srswr\")" = function(x, s) hotdeck_random(x, seed = s),
  "Zelbrant hotdeck_random(\"abb\")" = function(x, s) hotdeck_random(x, selection = "abb", seed = s),
  "Zelbrant impute_mean()" = function(x, s) impute_mean(x),
  "Zelbrant hotdeck_pmm()" = function(x, s) hotdeck_pmm(x, seed = s)
)
if (have("mice")) {
  # mice's defaults: 5 iterations over the incomplete variables
  methods[["mice pmm (m = 1)"]] <- function(x, s) {
    mice::complete(mice::mice(x, m = 1, method = "pmm", printFlag = FALSE, seed = s))
  }
}
if (have("VIM")) {
  methods[["VIM::kNN(k = 1)"]] <- function(x, s) VIM::kNN(x, k = 1, imp_var = FALSE)
  methods[["VIM::kNN(k = 5)"]] <- function(x, s) VIM::kNN(x, k = 5, imp_var = FALSE)
} else missing_peer("VIM")
if (have("simputation")) {
  methods[["simputation::impute_rhd()"]] <- function(x, s) { set.seed(s); simputation::impute_rhd(x, . ~ 1, pool = "univariate") }
  methods[["simputation::impute_knn(k = 5)"]] <- function(x, s) { set.seed(s); simputation::impute_knn(x, . ~ ., k = 5) }
} else missing_peer("simputation")

score <- function(truth, imp, m) {
  imp <- as.data.frame(imp)[names(truth)]
  imp[] <- lapply(imp, as.double)
  sds <- vapply(truth, stats::sd, double(1))
  use <- sds > 0 & colSums(m) > 0
  err <- nb <- vr <- numeric()
  for (j in which(use)) {
    got <- m[, j] & is.finite(imp[[j]])
    if (any(got)) err <- c(err, sqrt(mean((imp[[j]][got] - truth[[j]][got])^2)) / sds[j])
    nb <- c(nb, abs(mean(imp[[j]], na.rm = TRUE) - mean(truth[[j]])) / sds[j])
    vr <- c(vr, stats::var(imp[[j]], na.rm = TRUE) / sds[j]^2)
  }
  ct <- stats::cor(truth[use])
  ci <- suppressWarnings(stats::cor(imp[use], use = "pairwise.complete.obs"))
  up <- upper.tri(ct)
  c(nrmse = if (length(err)) mean(err) else NA, bias = mean(nb), var_ratio = mean(vr),
    cor_err = mean(abs(ci[up] - ct[up]), na.rm = TRUE),
    filled = sum(m & !is.na(as.matrix(imp))) / sum(m))
}

reps <- if (quick) 1L else 10L
rates <- c(0.1, 0.3)
rows <- list()
t0 <- now()
for (nm in names(sets)) {
  truth <- sets[[nm]]
  for (rate in rates) {
    for (r in seq_len(reps)) {
      set.seed(1000L * r + round(rate * 100))
      mk <- mask(truth, rate)
      for (meth in names(methods)) {
        imp <- tryCatch(suppressWarnings(methods[[meth]](mk$data, r)), error = function(e) NULL)
        sc <- if (is.null(imp)) c(nrmse = NA, bias = NA, var_ratio = NA, cor_err = NA, filled = 0)
              else score(truth, imp, mk$mask)
        rows[[length(rows) + 1L]] <- data.frame(data = nm, rate = rate, rep = r, method = meth,
                                                t(sc), stringsAsFactors = FALSE)
      }
    }
  }
}
res <- do.call(rbind, rows)
say(sprintf("%d data sets x %d rates x %d masks x %d methods in %.0f s",
            length(sets), length(rates), reps, length(methods), now() - t0))

fmt <- function(v, d = 3) formatC(v, format = "f", digits = d)
for (rate in rates) {
  sub <- res[res$rate == rate, ]
  # each data set weighs the same: average over masks first, then data sets
  # (a method that leaves cells missing is scored on those it filled)
  avg <- function(v) mean(v, na.rm = TRUE)
  per_set <- stats::aggregate(cbind(nrmse, bias, var_ratio, cor_err, filled) ~ method + data, sub,
                              avg, na.action = na.pass)
  agg <- stats::aggregate(cbind(nrmse, bias, var_ratio, cor_err, filled) ~ method, per_set,
                          avg, na.action = na.pass)
  agg <- agg[match(names(methods), agg$method), ]
  keep <- agg$var_ratio >= 0.95
  best <- agg$method[keep][which.min(agg$nrmse[keep])]
  workload(sprintf("accuracy, %.0f%% of the cells masked", rate * 100),
           sprintf("means over %d data sets (each the mean of %d masks)", length(sets), reps))
  say(sprintf("   %-44s %7s %7s %9s %8s %7s", "method", "NRMSE", "|bias|", "var ratio", "cor err", "filled"))
  for (i in seq_len(nrow(agg))) {
    a <- agg[i, ]
    say(sprintf("   %-44s %7s %7s %9s %8s %6.1f%%%s", a$method, fmt(a$nrmse), fmt(a$bias), fmt(a$var_ratio),
                fmt(a$cor_err), 100 * a$filled, if (identical(a$method, best)) "  <- lowest NRMSE with var ratio >= 0.95" else ""))
  }
  wide <- stats::reshape(per_set[c("method", "data", "nrmse")], idvar = "method", timevar = "data",
                         direction = "wide")
  wide <- wide[match(names(methods), wide$method), ]
  say("   NRMSE per data set:")
  say(sprintf("   %-44s %s", "", paste(sprintf("%9s", sub("^nrmse\\.", "", names(wide)[-1])), collapse = "")))
  for (i in seq_len(nrow(wide))) {
    say(sprintf("   %-44s %s", wide$method[i], paste(sprintf("%9s", fmt(unlist(wide[i, -1]))), collapse = "")))
  }
}

# Coarse matching variables tie often; the first-row rule then prefers the
# donors at the top of the data. nhanes2: bmi and chl imputed from age
# (three groups) and hyp (two), 30% of each masked on the complete rows.
if (have("mice")) {
  nh <- pkg_data("mice", "nhanes2")
  nh <- nh[stats::complete.cases(nh), ]
  nh$age <- as.double(as.integer(nh$age))
  nh$hyp <- as.double(as.integer(nh$hyp))
  sds <- vapply(nh[c("bmi", "chl")], stats::sd, double(1))
  bias <- list(first = numeric(), random = numeric())
  for (r in seq_len(if (quick) 50L else 400L)) {
    set.seed(r)
    x <- nh
    for (v in c("bmi", "chl")) x[[v]][sample.int(nrow(x), round(0.3 * nrow(x)))] <- NA
    m <- is.na(x[c("bmi", "chl")])
    for (t in c("first", "random")) {
      # a seed only where something is drawn (hotdeck_nn() refuses it otherwise)
      imp <- suppressWarnings(hotdeck_nn(x, c("bmi", "chl"), c("age", "hyp"), ties = t,
                                         seed = if (t == "random") r))
      bias[[t]] <- c(bias[[t]], mean(vapply(c("bmi", "chl"), function(v) {
        mean(imp[[v]][m[, v]] - nh[[v]][m[, v]]) / sds[[v]]
      }, double(1))))
    }
  }
  workload("ties on coarse matching variables, mice::nhanes2",
           sprintf("bmi and chl, 30%% masked on the %d complete rows, matched on age and hyp; %d masks",
                   nrow(nh), length(bias$first)))
  for (t in names(bias)) {
    say(sprintf("   hotdeck_nn(ties = \"%s\")%s mean error of the imputed values %+.3f sd (se %.3f)",
                t, if (t == "first") " " else "", mean(bias[[t]]), stats::sd(bias[[t]]) / sqrt(length(bias[[t]]))))
  }
}

# Factor targets: the three factors of mice::boys (gen and phb ordered,
# reg nominal), 30% of each masked on the complete rows; the share of
# masked cells that receive another level than the true one.
if (have("mice")) {
  boys <- pkg_data("mice", "boys")
  boys <- boys[stats::complete.cases(boys), ]
  fac <- c("gen", "phb", "reg")
  num <- setdiff(names(boys), fac)
  fac_methods <- list(
    "Zelbrant hotdeck_pmm()" = function(x, s) hotdeck_pmm(x, seed = s),
    "mice pmm (m = 1)" = function(x, s) mice::complete(mice::mice(x, m = 1, method = "pmm", printFlag = FALSE, seed = s)),
    "Zelbrant hotdeck_nn(k = 5)" = function(x, s) hotdeck_nn(x, fac, num, k = 5, seed = s),
    "Zelbrant hotdeck_nn()" = function(x, s) hotdeck_nn(x, fac, num)
  )
  n_masks <- if (quick) 2L else 20L
  wrong <- matrix(NA_real_, n_masks, length(fac_methods), dimnames = list(NULL, names(fac_methods)))
  for (r in seq_len(n_masks)) {
    set.seed(r)
    x <- boys
    for (v in fac) x[[v]][sample.int(nrow(x), round(0.3 * nrow(x)))] <- NA
    m <- is.na(x[fac])
    for (meth in names(fac_methods)) {
      imp <- suppressWarnings(fac_methods[[meth]](x, r))
      wrong[r, meth] <- mean(vapply(fac, function(v) {
        mean(as.character(imp[[v]][m[, v]]) != as.character(boys[[v]][m[, v]]))
      }, double(1)))
    }
  }
  workload("factor targets, mice::boys",
           sprintf("gen, phb, reg, 30%% masked on the %d complete rows, the other columns as matching variables; %d masks",
                   nrow(boys), n_masks))
  for (meth in names(fac_methods)) {
    say(sprintf("   %-32s misclassified %.3f (se %.3f)", meth, mean(wrong[, meth]),
                stats::sd(wrong[, meth]) / sqrt(n_masks)))
  }
}

finish()
