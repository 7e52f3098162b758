# The nearest-donor search: hotdeck_nn(search = "tree") against its own
# brute-force path (search = "brute", every recipient against every donor of
# its pool) and against the nabor kd-tree (Euclidean, per missing pattern,
# with its R-side set-up), on
#   A: 10 iid N(0, 1) matching variables, 25% of a target y missing;
#   B: the same ten, five of them 10% missing each (about 31 patterns),
#      imputed from donors by pattern, matching on all ten;
#   L: the ten variables near a 3-dimensional subspace, y as in A.
# The 10^6-row runs go to child processes under /usr/bin/time -v, for their
# peak memory; 50 recipients against 10^7 donors times the search itself
# (nn_match), without the data-frame layer around it.
#
# Usage: Rscript bench/search.R

.f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
source(file.path(dirname(normalizePath(.f)), "common.R"))

data_code <- '
bench_data <- function(kind, n, seed = 1L, classes = 0L) {
  set.seed(seed)
  x <- if (kind == "L") {
    matrix(rnorm(n * 3), n, 3) %*% matrix(rnorm(30), 3, 10) + matrix(rnorm(n * 10, sd = 0.05), n, 10)
  } else {
    matrix(rnorm(n * 10), n, 10)
  }
  df <- as.data.frame(x)
  names(df) <- paste0("x", 1:10)
  if (kind == "B") {
    for (j in 1:5) df[[j]][runif(n) < 0.1] <- NA
  } else {
    df$y <- df$x1 + rnorm(n)
    df$y[runif(n) < 0.25] <- NA
  }
  if (classes > 0L) df$cl <- sample.int(classes, n, replace = TRUE)
  df
}
impute <- function(df, kind, search, donor_limit = Inf, method = "squared", p = NULL) {
  v <- if (kind == "B") paste0("x", 1:5) else "y"
  by <- if ("cl" %in% names(df)) "cl"
  suppressWarnings(hotdeck_nn(df, variables = v, match_on = paste0("x", 1:10), method = method,
                              p = p, donor_limit = donor_limit, by = by, search = search))
}
'
eval(parse(text = data_code))

# nabor on the same recipients, per missing pattern of the imputed
# variables: it needs complete rows, so it matches on the variables the
# pattern leaves and takes donors complete in all ten.
nabor_fill <- function(df, kind) {
  vars <- paste0("x", 1:10)
  x <- as.matrix(df[vars])
  if (kind != "B") {
    miss <- is.na(df$y)
    k <- nabor::knn(x[!miss, , drop = FALSE], x[miss, , drop = FALSE], k = 1L)
    df$y[miss] <- df$y[!miss][k$nn.idx[, 1L]]
    return(df)
  }
  na <- is.na(x[, 1:5])
  key <- drop(na %*% 2^(0:4))
  full <- which(key == 0)
  for (pk in setdiff(unique(key), 0)) {
    r <- which(key == pk)
    use <- !na[r[1L], ]
    cols <- c(which(use), 6:10)
    k <- nabor::knn(x[full, cols, drop = FALSE], x[r, cols, drop = FALSE], k = 1L)
    d <- full[k$nn.idx[, 1L]]
    for (j in which(!use)) df[[j]][r] <- df[[j]][d]
  }
  df
}

once <- function(contender, run) timed(contender, run, reps = 1L)

# The same values filled in from the same donor rows (the records differ in
# the `search` setting only).
same_fill <- function(a, b) {
  strip <- function(d) {
    attr(d, "imputation") <- NULL
    d
  }
  identical(strip(a), strip(b)) && identical(imputation(a)$donor, imputation(b)$donor)
}

# ---- 10^5 rows: against the brute-force path and nabor ----------------------

n5 <- scaled(1e5, 1e4)
for (kind in c("A", "B")) {
  df <- bench_data(kind, n5)
  workload(sprintf("%s, %.0f rows, donor_limit = Inf", kind, n5),
           if (kind == "A") "10 iid N(0,1) matching variables, y 25% missing, method \"squared\""
           else "x1-x5 10% missing each, imputed by pattern, matching on all ten, method \"squared\"")
  tr <- timed("hotdeck_nn(search = \"tree\")", function() impute(df, kind, "tree"), reps = 3L)
  br <- once("hotdeck_nn(search = \"brute\")", function() impute(df, kind, "brute"))
  check("tree and brute impute the same values from the same donors",
        same_fill(tr$value, br$value))
  target(tr, br, 10, why = "the kd-tree in 10 iid dimensions visits a few thousand donors per recipient")
  if (have("nabor")) {
    nb <- timed("nabor::knn per pattern", function() nabor_fill(df, kind), reps = 3L)
    target(tr, nb, 1, why = "see the note in bench/README.md")
  } else missing_peer("nabor")
}

df <- bench_data("A", n5)
workload(sprintf("A, %.0f rows, donor_limit = 1", n5), "each donor serves at most one recipient, in data order")
tr <- timed("hotdeck_nn(search = \"tree\")", function() impute(df, "A", "tree", donor_limit = 1), reps = 3L)
br <- once("hotdeck_nn(search = \"brute\")", function() impute(df, "A", "brute", donor_limit = 1))
check("tree and brute impute the same values from the same donors", same_fill(tr$value, br$value))
target(tr, br, 5, why = "with a limit the recipients are served one at a time in data order, not in the order that walks the trees' memory")

workload(sprintf("the four metrics on A, %.0f rows", n5), "slowest of the four within 2x of the fastest")
ms <- list(absolute = NULL, squared = NULL, power = 3, chebyshev = NULL)
got <- lapply(names(ms), function(m) timed(sprintf("search = \"tree\", method \"%s\"%s", m,
                                                   if (m == "power") ", p = 3" else ""),
                                          function() impute(df, "A", "tree", method = m, p = ms[[m]]),
                                          reps = 3L))
secs <- vapply(got, `[[`, 0, "seconds")
target(got[[which.max(secs)]], got[[which.min(secs)]], 0.5,
       why = "a node's bound prunes by metric: Chebyshev's is its largest gap, the other metrics add a term per variable")

# ---- small data: the automatic choice against the brute-force path ---------

ds <- bench_data("A", 2000L)
workload("A, 2,000 rows (small data)", "search = \"auto\" against the brute-force path that served before")
au <- timed("hotdeck_nn(search = \"auto\")", function() impute(ds, "A", "auto"))
br <- timed("hotdeck_nn(search = \"brute\")", function() impute(ds, "A", "brute"))
check("auto and brute agree", same_fill(au$value, br$value))
target(au, br, 1, why = "2,000 rows leave few pairs to skip, and the groups and trees must still be built")

# ---- 50 recipients against 10^7 donors ----------------------------------------

nd <- scaled(1e7, 1e6)
workload(sprintf("50 recipients x %.0f donors", nd), "nn_match() on a 10-variable matrix, one pool, donor_limit = Inf")
set.seed(7)
xx <- matrix(rnorm((nd + 50) * 10), nd + 50, 10)
lim <- rep(Inf, nd + 50)
nnm <- Zelbrant:::nn_match
# one pool: the first nd rows observe the variable that the 50 recipients miss
one_pool <- list(class = rep(1L, nd + 50), pid = rep(1:2, c(nd, 50)), pat = matrix(c(FALSE, TRUE), 2L),
                 pool_class = 1L, pool_need = matrix(TRUE, 1L, 1L))
tr <- timed("nn_match(search = \"auto\")", function() nnm(xx, nd + 1:50, rep(1L, 50), one_pool,
                                                    "squared", 2, lim, search = "auto"), reps = 3L)
# (The brute-force path copies the donors' rows once per recipient here;
# before the compiled search this took 22 s. Its equality is what the tests check.)
target(tr, budget(1), 1, why = "every donor is read at least once, to group it and to scan or build its group")
rm(xx)
invisible(gc())

# ---- 10^6 rows in child processes: time and peak memory ---------------------

n6 <- scaled(1e6, 5e4)
child <- function(kind, classes = 0L) {
  f <- tempfile(fileext = ".R")
  writeLines(c("suppressPackageStartupMessages(library(Zelbrant))", data_code,
               sprintf("df <- bench_data('%s', %.0f, classes = %dL)", kind, n6, classes),
               "invisible(gc())",
               sprintf("t <- system.time(out <- impute(df, '%s', 'auto'))[['elapsed']]", kind),
               "cat('ELAPSED', t, '\\n')"), f)
  log <- system2("/usr/bin/time", c("-v", file.path(R.home("bin"), "Rscript"), f), stdout = TRUE, stderr = TRUE)
  el <- as.numeric(sub("ELAPSED ", "", grep("^ELAPSED", log, value = TRUE)))
  rss <- as.numeric(sub(".*: ", "", grep("Maximum resident set size", log, value = TRUE))) / 2^20
  if (!length(el)) el <- NA
  if (!length(rss)) rss <- NA
  list(seconds = el, rss_gb = rss)
}
limit_target <- function(label, seconds, limit) {
  within(label, seconds, limit, why = "the search in ten dimensions visits many donors per recipient")
}
memory_target <- function(label, gb) {
  within(paste(label, "peak memory"), gb, 1, unit = "GB",
         why = "the peak RSS of the whole child process: R, the data, the groups and trees")
}
if (file.exists("/usr/bin/time")) {
  for (kind in c("A", "B")) {
    workload(sprintf("%s, %.0f rows, donor_limit = Inf", kind, n6), "hotdeck_nn(search = \"auto\") in a child process")
    r <- child(kind)
    say(sprintf("   hotdeck_nn(search = \"auto\")  %s", fmt_time(r$seconds)))
    limit_target("hotdeck_nn(search = \"auto\")", r$seconds, 60)
    memory_target("hotdeck_nn(search = \"auto\")", r$rss_gb)
  }
  workload(sprintf("L, %.0f rows, donor_limit = Inf", n6), "ten variables near a 3-dimensional subspace")
  r <- child("L")
  say(sprintf("   hotdeck_nn(search = \"auto\")  %s", fmt_time(r$seconds)))
  limit_target("hotdeck_nn(search = \"auto\")", r$seconds, 10)
  workload(sprintf("A, %.0f rows, by = 100 classes", n6), "donors from the recipient's class only")
  r <- child("A", classes = 100L)
  say(sprintf("   hotdeck_nn(search = \"auto\")  %s", fmt_time(r$seconds)))
  limit_target("hotdeck_nn(search = \"auto\")", r$seconds, 5)
} else {
  say("  [skipped] the 10^6-row runs need /usr/bin/time")
}

finish()
