# Nearest-neighbour hot deck of a data frame, end to end, against
# VIM::kNN(k = 1) and StatMatch::NND.hotdeck; the donor pools per class and
# missing pattern at a million rows; classes at scale (100 classes of 10,000
# rows, 5,000 against 40,000 small classes) and small data against the
# class loop that served the complete-row donors before; then the peak
# memory of a large imputation (20,000 recipients, 100,000 donors) measured
# in a child process under /usr/bin/time -v, and its result checked against
# one block.
#
# Usage: Rscript bench/hotdeck-nn.R

.f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
source(file.path(dirname(normalizePath(.f)), "common.R"))

# n rows x 10 variables, each rescaled to the range [0, 1]; 20% of the rows
# miss x1, x2 and x3 together, so that every contender has the same
# recipients, the same complete donors and the same matching variables
# (x4 ... x10).
nn_data <- function(n, seed) {
  set.seed(seed)
  x <- matrix(runif(n * 10), n, 10)
  x <- apply(x, 2L, function(v) (v - min(v)) / (max(v) - min(v)))
  df <- as.data.frame(x)
  names(df) <- paste0("x", 1:10)
  miss <- sample.int(n, n %/% 5)
  df[miss, 1:3] <- NA
  df
}

zv <- paste0("x", 1:3)
mv <- paste0("x", 4:10)

statmatch_fill <- function(df) {
  miss <- is.na(df$x1)
  rec <- df[miss, ]
  don <- df[!miss, ]
  out <- StatMatch::NND.hotdeck(data.rec = rec, data.don = don, match.vars = mv,
                                dist.fun = "Manhattan")
  fused <- StatMatch::create.fused(data.rec = rec[, mv], data.don = don,
                                   mtc.ids = out$mtc.ids, z.vars = zv)
  df[miss, zv] <- fused[, zv]
  df
}

# Why 50x a peer is out of reach: what it would take per pair, against
# what the whole call and the native entries alone spend.
why_50 <- function(peer, zn, zc) {
  sprintf("50x %s needs %.3g ns per pair; hotdeck_nn() spends %.3g, the native entries alone %.3g (the rest: checks, pools, the record)",
          peer$contender, peer$per_unit * 1e9 / 50, zn$per_unit * 1e9, zc$per_unit * 1e9)
}

same_rows <- function(a, b, rows) {
  a <- as.matrix(a[rows, zv])
  b <- as.matrix(b[rows, zv])
  sum(rowSums(a == b) == length(zv), na.rm = TRUE)
}

sizes <- if (quick) c(500L, 2000L) else c(2000L, 20000L)
for (n in sizes) {
  df <- nn_data(n, 90L + n %/% 1000L)
  rec <- which(is.na(df$x1))
  nr <- length(rec)
  nd <- n - nr
  pairs <- as.double(nr) * nd
  workload(sprintf("nearest-neighbour imputation, %d x 10 data frame", n),
           sprintf("%d recipients (x1-x3 missing), %d complete donors, matching on x4-x10 in [0, 1]", nr, nd))
  semantics("Zelbrant (method \"absolute\", scale = \"none\": the variables are compared as they are, ",
            "like the peers' inputs) sums |differences| over x4-x10, scaled by 10/7 for every pair; ",
            "VIM::kNN uses the Gower distance (range-scaled mean of |differences|; the ranges are 1) ",
            "and imputes each of x1-x3 on its own with dist_var = x4-x10; StatMatch uses the Manhattan ",
            "distance and create.fused() to copy the donors' x1-x3. All three pick the same donor ",
            "up to ties and rounding (the data are continuous, so ties are rare); VIM and StatMatch ",
            "break ties differently (StatMatch at random). Compared: recipients whose x1-x3 agree.")
  zn <- timed("Zelbrant hotdeck_nn(scale = \"none\")", function() hotdeck_nn(df, method = "absolute", scale = "none"),
              units = pairs, unit_name = "pair")
  xm <- as.matrix(df)
  zc <- timed("Zelbrant native entries only (.C dist, match, transfer)", function() {
    d <- .C("c_dist_hot_deck", dist = double(pairs), data = xm, nrow = n, ncol = 10L,
            donors = which(!is.na(df$x1)) - 1L, recipients = rec - 1L, n_donors = nd,
            n_recipients = nr, p = 1, NAOK = TRUE, PACKAGE = "Zelbrant")$dist
    m <- .C("c_match_d_r", match = integer(nr), dist = d, recipients = seq_len(nr) - 1L,
            donor_limit = rep(.Machine$double.xmax, nd), n_donors = nd, n_recipients = nr,
            NAOK = TRUE, PACKAGE = "Zelbrant")$match
    .C("c_impute_NN_HD", x = xm, nrow = n, ncol = 10L, recipients = rec - 1L, n_recipients = nr,
       donors = which(!is.na(df$x1))[m] - 1L, NAOK = TRUE, PACKAGE = "Zelbrant")$x
  }, units = pairs, unit_name = "pair")
  check("hotdeck_nn() and the native entries fill the same values",
        identical(unname(as.matrix(as.data.frame(zn$value))), unname(zc$value)))
  say(sprintf("   hotdeck_nn() / native entries alone = %.2f (checks, set-up, copies and the record)",
              zn$seconds / zc$seconds))
  if (have("VIM")) {
    # VIM takes about 2 us per pair: at the large size it gets every donor
    # but only a twentieth of the recipients, and is compared per pair.
    part <- if (n >= 20000L) sort(rec[seq(1L, nr, by = 20L)]) else rec
    dv <- df[sort(c(which(!is.na(df$x1)), part)), ]
    vk <- timed("VIM::kNN(k = 1)", function()
      VIM::kNN(dv, variable = zv, k = 1, dist_var = mv, imp_var = FALSE),
      units = as.double(length(part)) * nd, unit_name = "pair", reps = 3L,
      note = if (length(part) < nr) sprintf("run with all %d donors and %d of the %d recipients; compared per pair",
                                            nd, length(part), nr))
    target(zn, vk, 50, why = why_50(vk, zn, zc))
    rownames(vk$value) <- rownames(dv)
    agree <- same_rows(vk$value, zn$value[rownames(dv), ], as.character(part))
    check("VIM::kNN picks the same donor values as Zelbrant", agree == length(part),
          sprintf("%d of %d recipients agree", agree, length(part)))
  } else missing_peer("VIM")
  if (have("StatMatch")) {
    sm <- timed("StatMatch::NND.hotdeck + create.fused", function() statmatch_fill(df),
                units = pairs, unit_name = "pair", reps = 3L)
    target(zn, sm, 50, why = why_50(sm, zn, zc))
    agree <- same_rows(sm$value, zn$value, rec)
    check("StatMatch::NND.hotdeck picks the same donor values as Zelbrant", agree == nr,
          sprintf("%d of %d recipients agree", agree, nr))
  } else missing_peer("StatMatch")
}

# ---- donor pools and classes at scale ----------------------------------------


# n rows of 10 iid N(0, 1) matching variables and k classes of equal size in
# random row order. "A": 25% of y missing; "B": five of the ten variables
# 10% missing each, imputed and matched on (about 31 missing patterns).
class_data <- function(n, k, kind = "A", seed = 7L) {
  set.seed(seed)
  d <- as.data.frame(matrix(rnorm(n * 10), n, 10))
  names(d) <- paste0("x", 1:10)
  if (kind == "A") {
    d$y <- rnorm(n)
    d$y[sample.int(n, n %/% 4)] <- NA
  } else {
    for (v in 1:5) d[[v]][sample.int(n, n %/% 10)] <- NA
  }
  d$g <- sample(rep_len(seq_len(k), n))
  d
}

# The class loop that served complete-row donors before the pools: donors
# and recipients split by class name, one set of distance blocks per class.
# Kept here as the baseline of the small-data target, with the default
# scaling by standard deviations.
Z <- asNamespace("Zelbrant")
class_loop_nn <- function(data, variables = NULL, match_on = NULL, by = NULL) {
  s <- Z$donor_setup(data, variables, match_on, "absolute", NULL, NULL, "sd", by)
  limit <- Z$as_limits(Inf, s$n, "donor_limit")
  served <- Z$serving_order("data", NULL, s$recipients, s$n)
  donor_of <- rep(NA_integer_, s$n)
  rec_by <- Z$by_class(served, s$class)
  don_by <- Z$by_class(setdiff(seq_len(s$n), s$recipients), s$class)
  for (k in names(rec_by)) {
    r <- rec_by[[k]]
    d <- don_by[[k]]
    if (!length(d) || !length(r)) next
    x <- s$x[c(d, r), , drop = FALSE]
    nd <- length(d)
    b <- Z$nn_block_rows(nd, length(r), NULL)
    lim <- limit[d]
    m <- integer(length(r))
    for (from in seq(1L, length(r), by = b)) {
      to <- min(from + b - 1L, length(r))
      dist <- Z$.nat_dist(x, seq_len(nd) - 1L, nd + (from:to) - 1L, s$method, s$p)
      res <- Z$.nat_match(dist, seq_len(to - from + 1L) - 1L, lim)
      lim <- res$limit
      m[from:to] <- res$match
    }
    donor_of[r[m > 0L]] <- d[m[m > 0L]]
  }
  rows <- s$rows
  cols <- lapply(rows, function(r) donor_of[r])
  rec <- Z$new_record("nearest-neighbour hot deck", list(), s$names[s$vars], rows, cols)
  out <- Z$fill_missing(data, s$vars, rows, cols)
  Z$attach_imputation(out, rec)
}

n_big <- scaled(1000000L, 100000L)
for (kind in c("B", "A")) {
  d <- class_data(n_big, 100L, kind)
  vars <- if (kind == "A") "y" else paste0("x", 1:5)
  miss <- is.na(as.matrix(d[vars]))
  class <- match(d$g, unique(d$g))
  workload(sprintf("donor pools, %d rows, 100 classes, data %s", n_big, kind),
           sprintf("%d recipients, %d missing pattern(s); pools built from the missing-cell matrix and the classes",
                   sum(rowSums(miss) > 0), nrow(unique(miss[rowSums(miss) > 0, , drop = FALSE]))))
  pp <- timed("Zelbrant donor_pools(donors = \"pattern\")", function() Z$donor_pools(miss, class, "pattern"),
              units = n_big, unit_name = "row")
  say(sprintf("      %d pools holding %.3g donor rows in all", length(pp$value$pools), sum(as.double(lengths(pp$value$pools)))))
  target(pp, budget(1), 1, why = "the pools are built from a sort of the rows by class and missing pattern")
  pc <- timed("Zelbrant donor_pools(donors = \"complete\")", function() Z$donor_pools(miss, class, "complete"),
              units = n_big, unit_name = "row")
  # spot check against the definition on a few recipients
  set.seed(3)
  smp <- sample(seq_along(pp$value$recipients), 20L)
  ok <- all(vapply(smp, function(i) {
    r <- pp$value$recipients[i]
    want <- which(class == class[r] & rowSums(miss[, miss[r, ], drop = FALSE]) == 0)
    identical(pp$value$pools[[pp$value$rec_pool[i]]], want)
  }, logical(1)))
  check("pools of 20 sampled recipients equal the rows of their class observed where they miss", ok)
}

d <- class_data(n_big, 100L, "A")
workload(sprintf("hotdeck_nn(by = ), %d rows, 100 classes, data A", n_big),
         sprintf("%d recipients, 10 matching variables; search = \"auto\"", sum(is.na(d$y))))
ca <- timed("Zelbrant hotdeck_nn(by = \"g\")", function() hotdeck_nn(d, "y", paste0("x", 1:10), by = "g"),
            units = 100, unit_name = "class", reps = 3L)
target(ca, budget(5), 1, why = "each class builds its pools and serves its recipients on its own")

# Many missing patterns: 20 variables, each 5% missing, one class. Each
# pattern pool holds most rows, so the pools are built and served a part at
# a time (donor_limit = Inf); no target, shown for the record.
n_many <- scaled(20000L, 5000L)
set.seed(13)
d <- as.data.frame(matrix(rnorm(n_many * 22), n_many, 22))
for (j in 1:20) d[[j]][runif(n_many) < 0.05] <- NA
miss <- is.na(as.matrix(d[1:20]))
lay <- Z$pool_layout(miss, rep(1L, n_many), "pattern")
workload(sprintf("many missing patterns: hotdeck_nn(), %d rows, 20 variables 5%% missing each", n_many),
         sprintf("%d recipients in %d patterns, pools of %.3g donor rows in all; matching on 2 further variables",
                 length(lay$recipients), length(lay$pool_class),
                 sum(as.double(lengths(Z$build_pools(lay))))))
timed("Zelbrant donor_pools()", function() Z$donor_pools(miss, rep(1L, n_many)), units = 1, reps = 3L)
mp <- timed("Zelbrant hotdeck_nn()", function() hotdeck_nn(d, 1:20, 21:22), units = 1, reps = 3L)
mc <- timed("Zelbrant hotdeck_nn(donors = \"complete\")", function() hotdeck_nn(d, 1:20, 21:22, donors = "complete"),
            units = 1, reps = 3L)
say(sprintf("      complete rows: %d of %d", sum(rowSums(miss) == 0), n_many))

per <- 25L
k_small <- scaled(5000L, 1000L)
k_large <- scaled(40000L, 8000L)
runs <- list()
for (k in c(k_small, k_large)) {
  d <- class_data(k * per, k, "A", seed = 11L)
  workload(sprintf("hotdeck_nn(by = ), %d classes of %d rows, data A", k, per),
           "10 matching variables, 25% of y missing; per class against the smaller count")
  runs[[as.character(k)]] <- timed(sprintf("Zelbrant hotdeck_nn(by = \"g\"), %d classes", k),
                                   function() hotdeck_nn(d, "y", paste0("x", 1:10), by = "g"),
                                   units = k, unit_name = "class", reps = 3L)
}
target(runs[[2L]], runs[[1L]], 0.5, why = "the time per class grows with the number of classes")

# Contenders timed in turns, one run of each per round, so that the load of
# a shared machine falls on all of them alike. Returns timed()-like results.
timed_turns <- function(runs, rounds = 21L) {
  times <- matrix(NA_real_, rounds, length(runs))
  values <- vector("list", length(runs))
  for (i in seq_len(rounds)) for (j in seq_along(runs)) {
    invisible(gc(verbose = FALSE))
    t0 <- now()
    values[[j]] <- suppressWarnings(runs[[j]]())
    times[i, j] <- now() - t0
  }
  lapply(seq_along(runs), function(j) {
    s <- stats::median(times[, j])
    say(sprintf("   %-52s %10s  median of %d, in turns", names(runs)[j], fmt_time(s), rounds))
    .results$timings[[length(.results$timings) + 1L]] <- data.frame(
      workload = .results$current, contender = names(runs)[j], seconds = s,
      reps = rounds, units = 1, stringsAsFactors = FALSE)
    list(seconds = s, per_unit = s, value = values[[j]], contender = names(runs)[j])
  })
}

n_small <- 2000L
why_small <- "building the pools and nn_match()'s bookkeeping add a fixed cost of a few tenths of a ms"
for (kind in c("A", "B")) {
  d <- class_data(n_small, 1L, kind, seed = 5L)
  d$g <- NULL
  vars <- if (kind == "A") "y" else paste0("x", 1:5)
  mv <- paste0("x", 1:10)
  workload(sprintf("small data: hotdeck_nn(), %d rows, data %s", n_small, kind),
           "against the class loop over complete-row donors that hotdeck_nn() ran before the pools")
  t <- timed_turns(list(
    "class loop, complete donors (before)" = function() class_loop_nn(d, vars, mv),
    "Zelbrant hotdeck_nn(donors = \"complete\", search = \"brute\")" =
      function() hotdeck_nn(d, vars, mv, donors = "complete", search = "brute"),
    "Zelbrant hotdeck_nn(search = \"brute\") (pattern pools)" = function() hotdeck_nn(d, vars, mv, search = "brute"),
    "Zelbrant hotdeck_nn() (pattern pools, search = \"auto\")" = function() hotdeck_nn(d, vars, mv)))
  check("donors = \"complete\" fills exactly as the class loop",
        identical(imputation(t[[2L]]$value)$donor, imputation(t[[1L]]$value)$donor))
  check("the brute-force and the automatic search give the same donors",
        identical(imputation(t[[3L]]$value)$donor, imputation(t[[4L]]$value)$donor))
  target(t[[2L]], t[[1L]], 1, why = why_small)
  if (kind == "A") {
    check("with one missing pattern the pattern pools equal the complete-row pools",
          identical(imputation(t[[3L]]$value)$donor, imputation(t[[1L]]$value)$donor))
    target(t[[3L]], t[[1L]], 1, why = why_small)
    target(t[[4L]], t[[1L]], 1, why = "the automatic choice takes the tree search, slower than brute force here")
  } else {
    # more donors per recipient than the complete rows: more distances
    ratio_info(t[[3L]], t[[1L]], why = "the pattern pools give each recipient more donors than the complete rows")
    ratio_info(t[[4L]], t[[1L]], why = "the pattern pools give each recipient more donors than the complete rows")
  }
}

# ---- peak memory of a large imputation ---------------------------------------

source(file.path(bench_dir, "hotdeck-nn-memory.R"))
n_don <- scaled(100000L, 20000L)
n_rec <- scaled(20000L, 2000L)
workload(sprintf("memory: nearest-neighbour imputation of %d recipients against %d donors", n_rec, n_don),
         sprintf("10 variables, each recipient missing 1 to 3; one block would hold %.3g distances (%.1f GB)",
                 as.double(n_rec) * n_don, as.double(n_rec) * n_don * 8 / 1e9))
time_bin <- "/usr/bin/time"
child <- function(out, block = NULL) {
  log <- tempfile(fileext = ".txt")
  args <- c(file.path(bench_dir, "hotdeck-nn-memory.R"), out, n_don, n_rec, block)
  if (file.exists(time_bin)) {
    st <- system2(time_bin, c("-v", file.path(R.home("bin"), "Rscript"), args), stdout = "", stderr = log)
    txt <- readLines(log)
    kb <- as.numeric(sub(".*: *", "", grep("Maximum resident set size", txt, value = TRUE)))
    if (st != 0L) say("      the child failed: ", paste(tail(txt, 5), collapse = " | "))
    list(peak_mb = if (length(kb)) kb / 1024 else NA_real_, status = st)
  } else {
    st <- system2(file.path(R.home("bin"), "Rscript"), args)
    list(peak_mb = NA_real_, status = st)
  }
}
out1 <- tempfile(fileext = ".rds")
r1 <- child(out1)
if (r1$status == 0L && file.exists(out1)) {
  res1 <- readRDS(out1)
  say(sprintf("   hotdeck_nn(), default blocks: %s in the child; peak resident memory of the R process %.0f MB",
              fmt_time(res1$seconds), r1$peak_mb))
  within("hotdeck_nn() peak memory", r1$peak_mb, 1024, unit = "MB",
         why = if (is.na(r1$peak_mb)) "not measured: /usr/bin/time is missing"
               else "the distance blocks, the data and R itself")

  # One block over a sample of recipients: with no donor limit every
  # recipient is served on its own, so its donor is the same in any blocking.
  x <- memory_data(n_don, n_rec)
  set.seed(82)
  smp <- sort(sample.int(n_rec, scaled(300L, 100L)))
  d <- .C("c_dist_hot_deck", dist = double(as.double(length(smp)) * n_don), data = x, nrow = nrow(x),
          ncol = 10L, donors = seq_len(n_don) - 1L, recipients = n_don + smp - 1L, n_donors = n_don,
          n_recipients = length(smp), p = 1, NAOK = TRUE, PACKAGE = "Zelbrant")$dist
  m <- .C("c_match_d_r", match = integer(length(smp)), dist = d, recipients = seq_along(smp) - 1L,
          donor_limit = rep(.Machine$double.xmax, n_don), n_donors = n_don,
          n_recipients = length(smp), NAOK = TRUE, PACKAGE = "Zelbrant")$match
  rm(d)
  got <- res1$donor[match(n_don + smp, res1$row)]
  check(sprintf("donors of %d sampled recipients equal those of one native block over all donors", length(smp)),
        identical(as.integer(got), as.integer(m)))

  out2 <- tempfile(fileext = ".rds")
  r2 <- child(out2, block = 19L)
  if (r2$status == 0L && file.exists(out2)) {
    res2 <- readRDS(out2)
    say(sprintf("   hotdeck_nn(block_size = 19): %s; peak %.0f MB", fmt_time(res2$seconds), r2$peak_mb))
    check("blocks of 19 recipients give the same imputed data as the default blocks",
          identical(res1$filled, res2$filled) && identical(res1$donor, res2$donor))
  }
} else {
  say("   the large imputation failed in the child process")
}

finish()
