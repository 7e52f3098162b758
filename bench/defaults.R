# The default calls on real data sets with missing values, as a new user
# would make them:
#
# 1. Fill table. For VIM::chorizonDL, mice::nhanes2, mice::boys,
#    VIM::colic, mice::selfreport, mice::fdd and airquality with an all-NA
#    column, per method (hotdeck_nn(), hotdeck_random(), hotdeck_alloc(),
#    each with every argument at its default): the cells missing, the cells fillable
#    and the cells the default call fills. A cell is fillable when some
#    other row observes its variable and, for the methods that match, shares
#    an observed default matching column with the recipient (for the random
#    hot deck the first condition alone). Targets: at least 99% of the
#    fillable cells for hotdeck_nn() and hotdeck_random(), 95% for
#    hotdeck_alloc().
# 2. Mean bias on whole-year ages: mice::boys hc and mice::fdgs hgt, each
#    matched on the whole years of age, 30% masked completely at random,
#    many maskings; the mean error of the imputed values in sd of the
#    variable, for the default call and for each `ties`. Target: |mean bias|
#    at most 0.03 sd for the default hotdeck_nn().
# 3. The pool layout (parts included) on many missing patterns, 5,000 to
#    80,000 rows: its growth exponent, at most 1.3; and the hard case, where
#    no row has any pattern whole, shown without a target.
#
# Usage: Rscript bench/defaults.R [--full]   (quick: 40 maskings; full: 200)

.f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
source(file.path(dirname(normalizePath(.f)), "common.R"))

pkg_data <- function(pkg, name) {
  e <- new.env()
  utils::data(list = name, package = pkg, envir = e)
  e[[name]]
}

sets <- list()
if (have("VIM")) sets$chorizonDL <- pkg_data("VIM", "chorizonDL")
if (have("mice")) sets$nhanes2 <- pkg_data("mice", "nhanes2")
if (have("mice")) sets$boys <- pkg_data("mice", "boys")
if (have("VIM")) sets$colic <- pkg_data("VIM", "colic")
if (have("mice")) sets$selfreport <- pkg_data("mice", "selfreport")
if (have("mice")) sets$fdd <- pkg_data("mice", "fdd")
sets[["airquality + z"]] <- transform(airquality, z = NA_real_)
for (p in c("VIM", "mice")) if (!have(p)) missing_peer(p)

# The columns that can be compared, as the default matching variables are
# chosen (written out here, so that the script also runs against builds
# without them): numbers, logicals, dates and times, factors and text with
# at most 100 values.
comparable <- function(v) {
  if (is.factor(v) || is.character(v)) return(length(unique(v[!is.na(v)])) <= 100L)
  (is.numeric(v) || is.logical(v)) && (!is.object(v) || inherits(v, c("Date", "POSIXct", "difftime")))
}

# Fillable cells: per variable, the default matching columns that some row
# observing it has; a recipient can be matched when it has one of them.
fillable <- function(d, matching) {
  miss <- is.na(d)
  obs_match <- if (matching) !is.na(d[vapply(d, comparable, logical(1))]) else NULL
  sum(vapply(seq_along(d), function(k) {
    r <- which(miss[, k])
    donors <- which(!miss[, k])
    if (!length(r) || !length(donors)) return(0)
    if (!matching) return(length(r))
    seen <- colSums(obs_match[donors, , drop = FALSE]) > 0
    sum(obs_match[r, seen, drop = FALSE] %*% rep(1, sum(seen)) > 0)
  }, double(1)))
}

methods <- list(
  hotdeck_nn = list(call = function(d) hotdeck_nn(d), matching = TRUE, goal = 99),
  hotdeck_random = list(call = function(d) hotdeck_random(d), matching = FALSE, goal = 99),
  hotdeck_alloc = list(call = function(d) hotdeck_alloc(d), matching = TRUE, goal = 95)
)

set.seed(2024)
workload("fill table: cells filled by the default calls",
         "fillable: some other row observes the variable (and shares an observed default matching column)")
say(sprintf("   %-15s %-15s %8s %9s %8s %8s %8s", "data", "method", "missing", "fillable", "filled",
            "of fill.", "seconds"))
table_rows <- list()
for (nm in names(sets)) {
  d <- sets[[nm]]
  for (mt in names(methods)) {
    f <- methods[[mt]]
    t0 <- now()
    got <- suppressWarnings(f$call(d))
    secs <- now() - t0
    rec <- imputation(got)
    can <- fillable(d, f$matching)
    pct <- if (can > 0) 100 * sum(rec$filled) / can else 100
    say(sprintf("   %-15s %-15s %8d %9.0f %8d %7.1f%% %8.2f", nm, mt, nrow(rec), can, sum(rec$filled), pct, secs))
    table_rows[[length(table_rows) + 1L]] <- list(data = nm, method = mt, pct = pct, goal = f$goal)
  }
}
for (mt in names(methods)) {
  worst <- min(vapply(Filter(function(r) r$method == mt, table_rows), `[[`, 1, "pct"))
  within(sprintf("%s: fillable cells left missing, worst data set", mt), 100 - worst,
         100 - methods[[mt]]$goal, unit = "%",
         why = "the cells left are those whose only reachable donors the method cannot give (see the table)")
}

# Mean bias on coarse matching variables: the first-row rule gives every
# recipient of a tie group the value of the group's first row, and both
# data sets come sorted by age.
masks <- if (quick) 40L else 200L
cases <- list()
if (have("mice")) {
  boys <- pkg_data("mice", "boys")
  cases$`mice::boys hc` <- data.frame(age = floor(boys$age), hc = boys$hc)[!is.na(boys$hc), ]
  fdgs <- pkg_data("mice", "fdgs")
  cases$`mice::fdgs hgt` <- data.frame(age = floor(fdgs$age), hgt = fdgs$hgt)[!is.na(fdgs$hgt), ]
}
calls <- list(
  "hotdeck_nn() (default)" = function(x, s) hotdeck_nn(x),
  "hotdeck_nn(ties = \"first\")" = function(x, s) hotdeck_nn(x, ties = "first"),
  "hotdeck_nn(ties = \"random\")" = function(x, s) hotdeck_nn(x, ties = "random", seed = s),
  "hotdeck_alloc() (default)" = function(x, s) hotdeck_alloc(x, seed = s)
)
for (nm in names(cases)) {
  d <- cases[[nm]]
  v <- names(d)[2L]
  sdv <- stats::sd(d[[v]])
  workload(sprintf("mean bias on whole-year ages, %s", nm),
           sprintf("%d rows, %s matched on floor(age), 30%% masked at random, %d maskings; mean error in sd",
                   nrow(d), v, masks))
  bias <- lapply(calls, function(f) numeric())
  for (r in seq_len(masks)) {
    set.seed(r)
    x <- d
    m <- sample.int(nrow(d), round(0.3 * nrow(d)))
    x[[v]][m] <- NA
    for (cl in names(calls)) {
      imp <- suppressWarnings(calls[[cl]](x, r))
      bias[[cl]] <- c(bias[[cl]], mean(imp[[v]][m] - d[[v]][m]) / sdv)
    }
  }
  for (cl in names(calls)) {
    say(sprintf("   %-32s mean bias %+.4f sd (se %.4f)", cl, mean(bias[[cl]]),
                stats::sd(bias[[cl]]) / sqrt(masks)))
  }
  within(sprintf("%s: |mean bias| of the default hotdeck_nn()", nm), abs(mean(bias[[1L]])), 0.03,
         unit = "sd", why = "first-row ties give every recipient of an age the value of its first row")
  within(sprintf("%s: |mean bias| of hotdeck_nn(ties = \"random\")", nm), abs(mean(bias[[3L]])), 0.03,
         unit = "sd")
}

# The layout of pools and parts on many missing patterns: 25 imputed
# variables, each 5-20% missing, one class and n/10 classes. The parts are
# decided from the class's distinct patterns, stopping at the first row that
# has a pattern whole, so that this stays about linear in rows.
layout_time <- function(n, classes, v = 25L, seed = 1L) {
  set.seed(seed)
  p <- stats::runif(v, 0.05, 0.2)
  miss <- vapply(p, function(q) stats::runif(n) < q, logical(n))
  class <- if (classes == 1L) rep(1L, n) else sample.int(classes, n, replace = TRUE)
  t <- time_median(function() Zelbrant:::pool_layout(miss, class, "pattern"), reps = 3L)
  lay <- t$value
  list(seconds = t$median, parts = length(lay$recipients), rows = length(unique(lay$recipients)))
}
sizes <- if (quick) c(5000L, 20000L) else c(5000L, 20000L, 80000L)
for (per in c("one class", "n/10 classes")) {
  workload(sprintf("pool layout with parts, 25 variables 5-20%% missing each, %s", per),
           "pool_layout(), the decision of the parts included; median of 3")
  secs <- numeric()
  for (n in sizes) {
    r <- layout_time(n, if (per == "one class") 1L else n %/% 10L)
    secs <- c(secs, r$seconds)
    say(sprintf("   %6d rows: %8s, %d parts of %d recipients", n, fmt_time(r$seconds), r$parts, r$rows))
  }
  within(sprintf("growth exponent of the layout, %d to %d rows, %s", sizes[1L], sizes[length(sizes)], per),
         log(secs[length(secs)] / secs[1L]) / log(sizes[length(sizes)] / sizes[1L]), 1.3, unit = "",
         why = "small times are dominated by fixed costs")
}
# The hard case: patterns that no row has whole, everywhere. Deciding the
# parts then compares every such pattern with every distinct pattern of the
# class, a cost quadratic in the rows of one class (2 s at 16,000 rows).
workload("pool layout, the hard case: 60 variables, 50% missing each, one class",
         "no row has any recipient's pattern whole; shown without a target")
for (n in if (quick) c(2000L, 4000L) else c(2000L, 8000L, 16000L)) {
  set.seed(2)
  miss <- matrix(stats::runif(n * 60L) < 0.5, n, 60L)
  t <- time_median(function() Zelbrant:::pool_layout(miss, rep(1L, n), "pattern"), reps = 3L)
  say(sprintf("   %6d rows: %8s, %d parts of %d recipients", n, fmt_time(t$median),
              length(t$value$recipients), length(unique(t$value$recipients))))
}

finish()
