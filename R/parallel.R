# The one place that hands work to the future framework. A method cuts its
# work into independent units, each carrying the rows it needs, and
# run_units() applies a function of the package to them: on the workers of
# the user's plan when a plan other than sequential is set and future.apply
# is installed, else with lapply() in this session. Provides use_future(),
# n_workers(), plan_pays(), run_units(), chunk_units() and chunk_ids(); it
# knows no method, and each method's units live beside it.
#
# The results never depend on the plan: every unit is computed by the same
# code on the same numbers wherever it runs, and units that draw random
# numbers carry their own stream. Units go out in contiguous chunks, one per
# worker, so a chunk stops at its first error and the conditions of the
# chunks reach the user in unit order, as they would sequentially.

# TRUE when work goes to the future framework. No plan can have been set
# before future is loaded, so a session without it pays nothing. A plan of
# one worker is run in the session too: sending the units to that worker
# could only add the time of the transfer.
use_future <- function() {
  isNamespaceLoaded("future") && !inherits(future::plan(), "sequential") &&
    future::nbrOfWorkers() > 1 && requireNamespace("future.apply", quietly = TRUE)
}

# The number of workers the units are spread over: 1 without a plan. A
# plan without a fixed number (a job scheduler) is taken as `cap` workers.
n_workers <- function(cap = 64L) {
  if (!use_future()) return(1L)
  w <- future::nbrOfWorkers()
  if (!is.finite(w)) w <- cap
  max(1L, as.integer(w))
}

# What a call on a plan costs beyond its work: launching the futures and
# collecting them (0.1 to 0.25 s per call on a multisession plan of 4
# workers, whatever the units), and sending the units out and their results
# back (about 5 ns per byte there).
# (An environment, so that the tests can send work that would not pay.)
.plan_cost <- new.env(parent = emptyenv())
.plan_cost$overhead <- 0.25
.plan_cost$byte_seconds <- 5e-9

# TRUE when a plan is set and spreading work that takes about `seconds` in
# the session, with `bytes` to send, gains at least a fifth of the time;
# work too small to gain stays in the session. A method's estimate errs on
# the low side, so that a plan is used only where it surely pays.
plan_pays <- function(seconds, bytes = 0) {
  w <- n_workers()
  w > 1L && seconds / w + .plan_cost$overhead + bytes * .plan_cost$byte_seconds < seconds * 0.8
}

# Applies FUN(unit, ...) to every element of `units` and returns the list of
# results, in order. FUN must be a function of the package namespace, so that
# no caller's frame travels with it, and `...` must be small: it goes to
# every worker, while each unit goes only to the worker that computes it.
# `cost` (one number per unit) balances the chunks.
run_units <- function(units, FUN, ..., cost = NULL) {
  if (!length(units)) return(list())
  if (!use_future()) return(lapply(units, FUN, ...))
  chunks <- chunk_units(if (is.null(cost)) rep(1, length(units)) else cost, n_workers())
  parts <- lapply(chunks, function(i) units[i])
  # An interrupt leaves the workers busy with their chunks: the next call
  # starts afresh instead of waiting for them.
  if (isTRUE(.workers$busy)) restart_workers()
  out <- withCallingHandlers(
    future.apply::future_lapply(parts, run_chunk, .f = FUN, ...,
                                future.scheduling = Inf, future.seed = FALSE,
                                future.label = "zelbrant-%d"),
    interrupt = function(cond) .workers$busy <- TRUE)
  unlist(out, recursive = FALSE, use.names = FALSE)
}

# Whether an interrupt left workers busy with units nobody waits for.
.workers <- new.env(parent = emptyenv())

# The plan set afresh: its workers are new, the busy ones are let go. (The
# stack goes through a variable: plan() reads a call as the strategy.)
restart_workers <- function() {
  .workers$busy <- FALSE
  stack <- future::plan("list")
  future::plan(stack)
}

# Dotted names, so that no argument in `...` is taken for them.
run_chunk <- function(.part, .f, ...) lapply(.part, .f, ...)

# Splits units 1..length(cost) into at most `n` contiguous runs of about
# equal total cost; a unit goes to the run that holds the middle of its
# cost. chunk_ids() gives the run (1, 2, ... without gaps) of each unit.
chunk_units <- function(cost, n) unname(split(seq_along(cost), chunk_ids(cost, n)))

chunk_ids <- function(cost, n) {
  cost <- pmax(as.double(cost), 0)
  m <- length(cost)
  total <- sum(cost)
  if (n <= 1L || m <= 1L || !(total > 0)) return(rep(1L, m))
  mid <- cumsum(cost) - cost / 2
  # Zero-cost units keep with their neighbours: ids never decrease.
  id <- cummax(pmin(n, floor(mid / total * n) + 1))
  cumsum(c(TRUE, id[-1L] != id[-m]))
}
