# Work handed to future plans: the same results, conditions and draws as the
# sequential run, for every plan and split.

test_that("chunks are contiguous runs of about equal cost, in unit order", {
  cases <- list(
    list(cost = rep(1, 6),            n = 2, runs = list(1:3, 4:6)),
    list(cost = rep(1, 7),            n = 3, runs = list(1:2, 3:5, 6:7)),
    list(cost = c(10, 1, 1, 1, 1, 1), n = 2, runs = list(1L, 2:6)),
    list(cost = c(1, 1, 1, 1, 1, 10), n = 3, runs = list(1:5, 6L)),
    list(cost = c(0, 0, 5, 0, 5, 0),  n = 2, runs = list(1:3, 4:6)),
    list(cost = rep(1, 3),            n = 8, runs = list(1L, 2L, 3L)),
    list(cost = rep(0, 4),            n = 2, runs = list(1:4)),
    list(cost = 5,                    n = 4, runs = list(1L))
  )
  for (k in cases) {
    expect_identical(lapply(chunk_units(k$cost, k$n), as.integer), k$runs,
                     info = paste(k$cost, collapse = " "))
  }
})

test_that("without a plan, or with one worker, units run in this session", {
  skip_if_not_installed("future")
  old <- future::plan("sequential")
  on.exit(future::plan(old), add = TRUE)
  expect_false(use_future())
  expect_identical(n_workers(), 1L)
  pid <- run_units(list(1, 2), function(u) Sys.getpid())
  expect_identical(unlist(pid), rep(Sys.getpid(), 2))
  expect_identical(run_units(list(), identity), list())
  # one worker: sending it the units could only cost time
  future::plan(future::multicore, workers = 1L)
  expect_false(use_future())
})

# A donor search with ties (values on a coarse grid), missing and NaN
# matching values, four classes and pattern pools.
search_fixture <- function(n = 300) {
  set.seed(11)
  x <- matrix(round(stats::rnorm(2 * n), 1), n)
  x[sample(length(x), 40)] <- NA
  x[sample(length(x), 3)] <- NaN
  class <- sample(4L, n, TRUE)
  miss <- matrix(stats::runif(3 * n) < 0.2, n)
  lay <- pool_layout(miss, class, "pattern")
  pool_of <- integer(n)
  pool_of[lay$recipients] <- lay$rec_pool
  rec <- sample(lay$recipients)
  list(x = x, class = class, rec = rec, rec_pool = pool_of[rec], dp = search_pools(lay),
       pools = build_pools(lay), u = matrix(stats::runif(2 * length(rec)), 2L),
       limits = lapply(list(unlimited = Inf, one = 1, class_2_once = ifelse(class == 2L, 1, Inf),
                            some = ifelse(stats::runif(n) < 0.5, 2, Inf)), as_limits, n = n, arg = "limit"))
}

test_that("a donor search cut into units finds what one call finds", {
  f <- search_fixture()
  draws <- list(list(k = 1L, ties = "first", draw = "uniform"), list(k = 3L, ties = "first", draw = "inverse"),
                list(k = 1L, ties = "random", draw = "uniform"))
  for (lim in names(f$limits)) {
    for (a in draws) {
      ref <- nn_match(f$x, f$rec, f$rec_pool, f$dp, "squared", 1, f$limits[[lim]], k = a$k,
                      ties = a$ties, draw = a$draw, u = f$u)
      for (w in c(1L, 2L, 3L, 7L)) {
        got <- nn_match_split(f$x, f$rec, f$rec_pool, f$dp, "squared", 1, f$limits[[lim]],
                              "auto", NULL, a$k, a$ties, a$draw, f$u, w)
        expect_identical(got, ref, info = sprintf("limits %s, k = %d, %s, %d units", lim, a$k, a$ties, w))
      }
    }
  }
})

test_that("units keep the classes of limited donors together and carry only their rows", {
  f <- search_fixture()
  cls <- function(part, k) unique(f$class[f$rec[part == k]])
  # Every donor limited: the classes are the groups, never cut.
  part <- nn_partition(f$rec_pool, f$dp, f$limits$one, 4L)
  expect_identical(sort(unlist(lapply(1:4, cls, part = part))), 1:4)
  for (u in nn_units(part, f$x, f$rec, f$rec_pool, f$dp, f$limits$one)) {
    expect_length(unique(f$class[u$rows]), 1L)
    expect_identical(u$rows, which(f$class == f$class[u$rows[1L]]))
    expect_identical(f$rec[u$pos], u$rows[u$work$rec])
  }
  # Unlimited: one class is cut, even across its pools, into units of about
  # equal cost.
  one <- rep(1L, length(f$class))
  pl <- donor_pools(cbind(f$class == 1L, f$class == 2L), one)
  cost <- lengths(pl$pools)[pl$rec_pool]
  part <- nn_partition(pl$rec_pool, pl[c("pools", "pool_class")], as_limits(Inf, length(one), "limit"), 3L)
  expect_lte(max(abs(rowsum(cost, part) - sum(cost) / 3)), max(cost))
})

# Units and their functions for the runs under plans. The functions live in
# the global environment, as those of the package live in its namespace:
# nothing of the test's frame travels with them.
unit_fns <- local({
  # Column sums in plain doubles: colSums() adds in long double, which
  # memcheck runs as double, while the workers of a memory-checked run add
  # outside it.
  sums <- function(u, k) {
    list(sum = vapply(seq_len(ncol(u$x)), function(j) Reduce(`+`, u$x[, j], 0), 0) * k,
         rows = nrow(u$x))
  }
  noisy <- function(u) {
    if (u %in% c(1, 4)) warning("unit ", u, " warns")
    if (u %in% c(3, 5)) {
      stop(structure(class = c("zelbrant_error", "error", "condition"),
                     list(message = paste("unit", u, "fails"), call = NULL)))
    }
    message("unit ", u, " done")
    u
  }
  # Draws from the unit's own stream and leaves the worker's generator as
  # it was.
  draws <- function(u) {
    env <- globalenv()
    had <- exists(".Random.seed", envir = env, inherits = FALSE)
    old <- if (had) get(".Random.seed", envir = env)
    kind <- RNGkind()
    on.exit(if (had) assign(".Random.seed", old, envir = env) else {
      RNGkind(kind[1L], kind[2L], kind[3L])
      rm(".Random.seed", envir = env)
    })
    assign(".Random.seed", u, envir = env)
    stats::runif(3)
  }
  fns <- list(sums = sums, noisy = noisy, draws = draws)
  for (k in names(fns)) environment(fns[[k]]) <- globalenv()
  fns
})

streams <- function(seed, n) {
  old <- RNGkind("L'Ecuyer-CMRG")
  on.exit(RNGkind(old[1L]))
  set.seed(seed)
  s <- .Random.seed
  lapply(seq_len(n), function(i) s <<- parallel::nextRNGStream(s))
}

# The warnings, messages and error of a call, in the order they arrive.
conditions <- function(expr) {
  log <- character()
  note <- function(c) log <<- c(log, paste(class(c)[1L], conditionMessage(c)))
  tryCatch(withCallingHandlers(expr,
                               warning = function(w) { note(w); invokeRestart("muffleWarning") },
                               message = function(m) { note(m); invokeRestart("muffleMessage") }),
           error = note)
  log
}

unit_cases <- function() {
  set.seed(3)
  blocks <- lapply(c(5, 1, 40, 2, 2, 9, 1), function(r) list(x = matrix(stats::rnorm(3 * r), r)))
  list(
    sums = run_units(blocks, unit_fns$sums, k = 2, cost = vapply(blocks, function(b) nrow(b$x), 0)),
    sums_uniform = run_units(blocks, unit_fns$sums, k = -1),
    noisy = conditions(run_units(as.list(1:6), unit_fns$noisy)),
    draws = run_units(streams(42, 5), unit_fns$draws),
    rng_untouched = {
      set.seed(9)
      run_units(streams(1, 3), unit_fns$draws)
      stats::runif(1)
    }
  )
}

# The value, or the error, of a call and the conditions it signals.
outcome <- function(expr) {
  value <- NULL
  log <- conditions(value <- expr)
  list(value = value, log = log)
}

# Calls whose work is cut into units under a plan. With two workers the
# unlimited single-class calls are cut inside their pools, the limited ones
# by class.
method_cases <- function(only = NULL) {
  aq <- airquality
  mixed <- ifelse(aq$Month == 6, 1, Inf)
  cases <- quote(list(
    nn_unlimited   = outcome(hotdeck_nn(aq, match_on = c("Wind", "Temp"), scale = "sd", seed = 11)),
    nn_complete    = outcome(hotdeck_nn(aq, method = "chebyshev", donors = "complete", seed = 12)),
    nn_by_limit    = outcome(hotdeck_nn(aq, by = "Month", donor_limit = 1, order = "random", seed = 5)),
    nn_limit       = outcome(hotdeck_nn(aq, match_on = "Temp", donor_limit = 2, order = order(-aq$Wind),
                                        ties = "first")),
    nn_mixed_limit = outcome(hotdeck_nn(aq, match_on = c("Wind", "Temp"), by = "Month",
                                        donor_limit = mixed, method = "power", p = 0.5, seed = 13)),
    nn_tiny        = outcome(hotdeck_nn(aq[1:6, ], match_on = "Temp", seed = 14)),
    nn_k_by        = outcome(hotdeck_nn(aq, by = "Month", k = 3, draw = "inverse", seed = 2)),
    nn_ties        = outcome(hotdeck_nn(aq, match_on = "Temp", ties = "random", donor_limit = 2, seed = 4)),
    nn_mi          = outcome(hotdeck_nn(aq, by = "Month", m = 3, seed = 3)),
    nn_mi_k        = outcome(hotdeck_nn(aq, by = "Month", k = 3, donor_limit = 2, m = 3, seed = 3)),
    random_srswr   = outcome(hotdeck_random(aq, by = "Month", seed = 1)),
    random_srswor  = outcome(hotdeck_random(aq, selection = "srswor", donor_limit = 2, seed = 2)),
    random_weights = outcome(hotdeck_random(aq, c("Ozone", "Solar.R"), by = "Month", selection = "weighted",
                                            survey_weights = "Temp", donor_limit = mixed, seed = 3)),
    random_abb     = outcome(hotdeck_random(aq, by = c("Month"), selection = "abb", m = 3, seed = 4)),
    nn_weights     = outcome(hotdeck_nn(aq, by = "Month", k = 3, m = 2, seed = 4,
                                        survey_weights = (aq$Day %% 3 > 0) * aq$Temp)),
    alloc_weights  = outcome(hotdeck_alloc(aq, match_on = c("Wind", "Temp"), by = "Month", seed = 8,
                                           survey_weights = (aq$Day %% 3 > 0) * aq$Temp)),
    alloc_by       = outcome(hotdeck_alloc(aq, match_on = c("Wind", "Temp"), by = "Month", scale = "sd",
                                           seed = 8)),
    alloc_vogel    = outcome(hotdeck_alloc(aq, heuristic = "vogel", by = "Month", capacity = 2,
                                           ties = "random", seed = 6)),
    alloc_mi       = outcome(hotdeck_alloc(aq, by = "Month", ties = "random", m = 3, seed = 7)),
    alloc_complete = outcome(hotdeck_alloc(aq, heuristic = "column_minimum", donors = "complete",
                                           by = "Month", demand = ifelse(aq$Day %% 2 == 0, 2, 1), seed = 9)),
    # The first class whose totals differ stops the call, wherever it runs.
    alloc_error    = outcome(hotdeck_alloc(aq, heuristic = "vogel", balance = FALSE, by = "Month",
                                           capacity = ifelse(aq$Month == 5, 0, 1)))
  ))
  if (!is.null(only)) cases <- cases[c(1L, match(only, names(cases)))]
  eval(cases)
}

# Each plan is started once for the file and torn down at its end.
plans <- list(
  multisession = function() future::plan(future::multisession, workers = 2),
  cluster = function() future::plan(future::cluster, workers = rep("localhost", 2))
)

local({
  if (!requireNamespace("future", quietly = TRUE) || !requireNamespace("future.apply", quietly = TRUE)) {
    test_that("runs under future plans", skip("future or future.apply is not installed"))
    return()
  }
  old <- future::plan("sequential")
  on.exit(future::plan(old), add = TRUE)
  ref <- unit_cases()
  ref_methods <- method_cases()

  test_that("the sequential run of the unit cases is what they say", {
    expect_identical(ref$noisy, c("simpleWarning unit 1 warns", "simpleMessage unit 1 done\n",
                                  "simpleMessage unit 2 done\n", "zelbrant_error unit 3 fails"))
    expect_identical(ref$sums[[3]]$rows, 40L)
  })

  for (kind in names(plans)) {
    plans[[kind]]()
    test_that(sprintf("units under plan(%s) give the sequential results", kind), {
      expect_true(use_future())
      expect_identical(n_workers(), 2L)
      pid <- unlist(run_units(list(1, 2), function(u) Sys.getpid()))
      expect_false(any(pid == Sys.getpid()))
      expect_identical(unit_cases(), ref)
    })
    test_that(sprintf("under plan(%s) only work that pays for the plan is sent", kind), {
      expect_false(plan_pays(0.1))
      expect_true(plan_pays(100))
      expect_false(plan_pays(100, bytes = 1e12))
      # small calls stay in the session: no unit reaches a worker
      sent <- 0L
      trace("run_units", quote(sent <<- sent + 1L), print = FALSE, where = asNamespace("Zelbrant"))
      on.exit(untrace("run_units", where = asNamespace("Zelbrant")), add = TRUE)
      suppressWarnings(hotdeck_alloc(airquality, by = "Month"))
      invisible(hotdeck_nn(airquality, by = "Month"))
      expect_identical(sent, 0L)
    })
    test_that(sprintf("imputations under plan(%s) are those of the sequential run", kind), {
      # a cluster plan takes the same path with other workers: one call per
      # kind of unit is enough there
      only <- if (kind == "cluster") c("nn_unlimited", "nn_by_limit", "nn_k_by", "random_weights", "alloc_vogel",
                                       "nn_weights")
      # these calls are far too small to pay for a plan: send them anyway
      old_cost <- .plan_cost$overhead
      .plan_cost$overhead <- -Inf
      on.exit(.plan_cost$overhead <- old_cost, add = TRUE)
      got <- method_cases(only)
      for (k in names(got)) expect_identical(got[[k]], ref_methods[[k]], info = k)
    })
    if (kind == "multisession") {
      test_that("after an interrupt the next call runs on fresh workers", {
        before <- unlist(run_units(list(1, 2), function(u) Sys.getpid()))
        # what the interrupt handler records when workers are left busy
        .workers$busy <- TRUE
        after <- unlist(run_units(list(1, 2), function(u) Sys.getpid()))
        expect_false(any(after %in% before))
        expect_false(.workers$busy)
        expect_identical(unit_cases()$sums, ref$sums)
      })
    }
  }
})
