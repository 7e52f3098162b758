# The random hot deck within imputation cells: hotdeck_random(), the draws
# of one class (draw_class()) and its units of work for the future runner
# (random_draws()).
#
# Every draw comes from a stream of its own per unit of work: a unit is one
# class (cell) and one imputation (cell_seeds() in R/streams.R), so the
# draws of a unit depend neither on the other units nor on how the units
# are split among workers.

.selections <- c("srswr", "srswor", "weighted", "abb")

#' Random hot deck within imputation cells
#'
#' Fills the missing cells of each incomplete row (a recipient) with the
#' values of a donor drawn at random from its imputation cell, and can draw
#' several times to give multiple imputations.
#'
#' The cells are the classes formed by `by` (the whole data set without it).
#' A recipient's donors are the rows of its cell that are observed in every
#' variable it misses (`donors = "pattern"`, the same pools and parts as for
#' [hotdeck_nn()]), the rows observed in each missing variable, for each
#' variable on its own (`donors = "variable"`), or the rows complete in all
#' `variables` (`donors = "complete"`). Under `"pattern"` all missing cells
#' of a recipient take the values of one donor, so the values of a row stay
#' together, where some row of its cell has them all; where none has, its
#' cells are split into parts as [hotdeck_nn()] describes, each drawn from a
#' pool of its own. A variable that no row observes is skipped with a
#' warning naming it. [imputation()] records the donor of every cell.
#' `selection` says how the donor is drawn from that pool (each part, or
#' each variable, draws on its own):
#'
#' * `"srswr"`: simple random sampling with replacement; every donor of the
#'   pool equally likely, each draw independent of the others.
#' * `"srswor"`: without replacement: no donor of a cell serves twice while
#'   the pool still holds a donor that has not served. Once every donor of a
#'   pool has served, a new round begins in which each serves once more
#'   before any serves a third time, and so on; so when a pool has fewer
#'   donors than recipients, the uses of its donors differ by at most one.
#'   Pools of one cell overlap (a complete row belongs to every pool of its
#'   cell), and the rounds count the uses over all of them.
#' * `"weighted"`: with replacement, each donor with probability proportional
#'   to its survey weight (`weights`). A donor of weight 0 is never drawn;
#'   recipients whose pool has no positive weight keep their missing cells.
#' * `"abb"`: the approximate Bayesian bootstrap of Rubin and Schenker: for
#'   each pool a bootstrap resample of its donors is drawn (as many draws with
#'   replacement as there are donors), and the recipients draw with
#'   replacement from the resample. Over several imputations this carries the
#'   uncertainty about the cell's distribution into the imputations.
#'
#' With a finite `donor_limit` the recipients of a cell are served one at a
#' time in row order (the parts of a recipient in their order, each counting
#' against the limit), each drawing as `selection` says among the donors of
#' its pool that have uses left (under `"abb"`, among the donors of the
#' resample that have uses left). Recipients that find no donor keep their
#' missing cells. This path costs a pass over the pool per recipient, where
#' unlimited draws are made for a whole pool at once.
#'
#' @section Random numbers:
#' Every draw comes from `seed`, and the session's random numbers are left
#' untouched; with `seed = NULL` a seed is drawn from the session's random
#' numbers (so `set.seed()` before the call makes it reproducible too), and
#' the record keeps it. Each cell and imputation draws from a random number
#' stream of its own (L'Ecuyer-CMRG streams, see [parallel::nextRNGStream()]),
#' so the draws for one cell do not change when other cells are added,
#' removed or worked on elsewhere. Within a cell the pools are served in the
#' order of their first recipient row, and the recipients of a pool in row
#' order.
#'
#' @section Multiple imputation:
#' With `m > 1` the result is an object of class `"zelbrant_mi"`, which
#' keeps the data once and the donor row of every imputed cell in each of
#' the `m` imputations, drawn independently. [complete_mi()] builds one
#' completed data set, all of them, or the long form with `.imp` and `.id`
#' columns; `with(x, expr)` fits an analysis to each for `mice::pool()`,
#' which combines them by Rubin's rules; and [as_mids()] hands them to the
#' mice package. Use `"abb"` for proper
#' multiple imputation: the plain draws (`"srswr"`) ignore the uncertainty
#' about the donors' distribution and understate the between-imputation
#' variance.
#'
#' @section Parallel and cluster runs:
#' With a plan of the future framework set (see the section of that name in
#' [Zelbrant-package]), the classes are drawn on its workers, each class
#' sent once with its donors, limits and its random number streams for all
#' `m` imputations. Since every class draws from its own streams, the result
#' is the same as that of the sequential run for every plan.
#'
#' @inheritSection hotdeck_nn Missing values
#' @inheritSection hotdeck_nn Data frames, tibbles and data.tables
#' @inheritParams hotdeck_nn
#' @param variables The columns to impute, by name, position or logical mask,
#'   or a formula `lhs ~ 1 | classes` in the style of simputation (the
#'   classes after `|` take the place of `by`). By default every column that
#'   is neither a class column nor the weight column. Any atomic column type
#'   can be imputed and keeps its type, levels and attributes.
#' @param ... Not used: every argument after `by` must be named in full,
#'   and anything given here is an error that names it (and the argument it
#'   was probably meant for).
#' @param selection How the donor is drawn: `"srswr"`, `"srswor"`,
#'   `"weighted"` or `"abb"` (see Details).
#' @param weights Survey weights for `selection = "weighted"`: the name of a
#'   numeric column of `data` (left out of the default `variables`), or a
#'   numeric vector with one non-negative finite weight per row. Must be
#'   `NULL` for the other selections.
#' @param donors `"pattern"`, `"variable"` or `"complete"`: which rows of a
#'   cell may serve a recipient (see Details).
#' @param m The number of imputations, a whole number from 1 to 10000.
#' @param seed `NULL`, or a whole number that makes the draws reproducible.
#' @return With `m = 1`, `data` with the missing cells filled, of the same
#'   kind and with the same names, types and attributes, and an
#'   `"imputation"` attribute that records each imputed cell and its donor
#'   row (see [imputation()]). With `m > 1`, an object of class
#'   `"zelbrant_mi"` (see Multiple imputation).
#' @family imputation methods
#' @export
#' @examples
#' x <- hotdeck_random(airquality, by = "Month", seed = 1)
#' head(imputation(x))
#'
#' # each donor of a month at most once while unused donors remain
#' y <- hotdeck_random(airquality, by = "Month", selection = "srswor", seed = 1)
#' max(table(imputation(y)$donor[!duplicated(imputation(y)$row)]))
#'
#' # five imputations by the approximate Bayesian bootstrap
#' mi <- hotdeck_random(airquality, by = "Month", selection = "abb", m = 5, seed = 1)
#' sapply(complete_mi(mi, "all"), function(d) mean(d$Ozone))
hotdeck_random <- function(data, variables = NULL, by = NULL, ...,
                           selection = c("srswr", "srswor", "weighted", "abb"),
                           weights = NULL, donors = c("pattern", "complete", "variable"),
                           donor_limit = Inf, m = 1, seed = NULL,
                           flags = FALSE, nan = c("missing", "value")) {
  check_dots("hotdeck_random", ...)
  dset <- dataset_in(data, variables, by = by, nan = nan, flags = flags, uses_match_on = FALSE)
  data <- dset$data
  variables <- dset$variables
  by <- dset$by
  check_data(data)
  n <- nrow(data)
  selection <- check_method(selection, .selections, "selection")
  donors <- check_method(donors, .donor_sets, "donors")
  w <- random_weights(data, weights, selection)
  if (is.null(variables)) {
    by_cols <- if (is.null(by)) integer() else select_columns(by, data, "by")
    variables <- default_columns(data, c(by_cols, w$column))
  }
  sel <- select_vars_by(data, variables, by, "impute")
  vars <- sel$vars
  if (!is.null(w$column) && w$column %in% vars) {
    stop_arg("variables", "columns other than the weight column",
             sprintf("weight column \"%s\"", column_names(data)[w$column]))
  }
  limit <- as_limits(donor_limit, n, "donor_limit")
  m <- check_m(m, n)
  seed <- draw_seed(seed)

  miss <- missing_matrix(data, vars)
  names <- column_names(data)
  class <- if (length(sel$by)) class_ids(data, sel$by) else rep(1L, n)
  dp <- donor_pools(skip_unobserved(miss, names[vars]), class, donors)
  n_class <- max(0L, class)
  rec_of_pool <- split(seq_along(dp$recipients), int_factor(dp$rec_pool, length(dp$pools)))
  # a cell's pools in the order of their first recipient row, which does not
  # depend on the other cells
  by_first <- order(dp$pool_class, match(seq_along(dp$pools), dp$rec_pool))
  pools_of_class <- split(by_first, int_factor(dp$pool_class[by_first], n_class))
  unlimited <- all(limit >= .dbl_max)
  streams <- cell_seeds(seed, n_class, m)

  settings <- list(selection = selection, donors = donors,
                   weights = if (!is.null(w$column)) names[w$column] else if (!is.null(w$w)) "given",
                   donor_limit = donor_limit, m = if (m > 1L) m, seed = seed,
                   by = if (length(sel$by)) names[sel$by])
  drawn <- random_draws(dp, pools_of_class, rec_of_pool, selection, w$w, limit, streams, m, unlimited)
  rows <- missing_rows(miss)
  parts <- cell_parts(dp, rows, n)
  cols <- vector("list", m)
  for (j in seq_len(m)) {
    donor <- rep(NA_integer_, length(dp$recipients))
    donor[drawn[[j]]$rec] <- drawn[[j]]$donor
    drawn[j] <- list(NULL)
    cols[[j]] <- part_columns(parts, donor)
    if (j == 1L) {
      why <- part_reasons(dp, donor, lengths(dp$pools) == 0L, function(q) dp$pools[q],
                          left = if (selection == "weighted" && unlimited) "weight" else "limit")
      warn_unfilled(rows, parts, cols[[1L]], why, donors, length(sel$by) > 0L)
    }
  }
  if (m > 1L) return(new_mi(dset, vars, rows, cols, "random hot deck", settings, "hotdeck_random"))
  rec <- new_record("random hot deck", settings, names[vars], rows, cols[[1L]])
  dataset_out(dset, attach_imputation(fill_missing(data, vars, rows, cols[[1L]]), rec), vars)
}

# The survey weights: NULL, a column of `data` or a vector per row. Returns
# the weights per row (or NULL) and the weight column (or NULL).
random_weights <- function(data, weights, selection) {
  if (selection != "weighted") {
    if (!is.null(weights)) {
      stop_arg("weights", sprintf("NULL unless `selection` is \"weighted\" (it is \"%s\")", selection),
               describe(weights))
    }
    return(list(w = NULL, column = NULL))
  }
  if (is.null(weights)) stop_arg("weights", "a weight column or one weight per row for selection \"weighted\"", "NULL")
  column <- NULL
  if (is.character(weights)) {
    if (length(weights) != 1L) stop_arg("weights", "one column name or one weight per row", describe(weights))
    column <- select_columns(weights, data, "weights")
    w <- get_column(data, column)
    if (!is_numeric_column(w, logical_ok = FALSE)) {
      stop_arg("weights", "a numeric column", sprintf("column \"%s\", %s", weights, describe(w)))
    }
  } else {
    w <- weights
    check_double_vector(w, "weights", len = nrow(data))
  }
  bad <- which(is.na(w) | !is.finite(w) | w < 0)
  if (length(bad)) stop_arg("weights", "non-negative finite numbers", describe_element(w, bad[1L]))
  list(w = as.double(w), column = column)
}

# Draws the donors of the recipients of one class and imputation: `pk` its
# pools, `s` its random number stream. Returns the positions of those
# recipients in dp$recipients and their donor rows (NA where none).
draw_class <- function(dp, pk, rec_of_pool, selection, w, limit, s,
                       unlimited = all(limit[unlist(dp$pools[pk], use.names = FALSE)] >= .dbl_max)) {
  use_stream(s)
  rec <- unlist(rec_of_pool[pk], use.names = FALSE)
  if (unlimited) {
    donor <- draw_unlimited(dp$pools[pk], lengths(rec_of_pool[pk]), selection, w)
  } else {
    donor <- draw_limited(dp, pk, rec_of_pool, selection, w, limit)
    rec <- donor$rec
    donor <- donor$donor
  }
  list(rec = rec, donor = donor)
}

# Unlimited draws, one pool at a time, for all its recipients at once.
draw_unlimited <- function(pools, n_rec, selection, w) {
  out <- vector("list", length(pools))
  taken <- integer()
  for (i in seq_along(pools)) {
    d <- pools[[i]]
    nd <- length(d)
    nr <- n_rec[i]
    if (!nd) {
      out[[i]] <- rep(NA_integer_, nr)
      next
    }
    out[[i]] <- switch(selection,
      srswr = d[sample.int(nd, nr, replace = TRUE)],
      weighted = {
        p <- w[d]
        if (sum(p) > 0) d[sample.int(nd, nr, replace = TRUE, prob = p)] else rep(NA_integer_, nr)
      },
      abb = {
        # The recipients draw positions of the bootstrap resample; only the
        # positions drawn are resampled, which gives the same distribution
        # as resampling all nd of them first, at a cost of nr, not nd.
        at <- sample.int(nd, nr, replace = TRUE)
        u <- unique(at)
        d[sample.int(nd, length(u), replace = TRUE)][match(at, u)]
      },
      srswor = {
        pick <- srswor_pick(d, nr, taken)
        taken <- c(taken, pick)
        pick
      })
  }
  unlist(out, use.names = FALSE)
}

# `nr` donors of the pool `d` without replacement, given the rows `taken`
# (with repeats) that earlier pools of the cell used: the least used first,
# in random order. While at most half the pool has been used, by rejection:
# uniform draws over the pool, keeping each unused row the first time it
# comes up, which gives the same ordered sample as drawing among the unused
# rows, at a cost of the recipients rather than the pool. Otherwise from the
# counts of uses, round by round.
srswor_pick <- function(d, nr, taken) {
  nd <- length(d)
  pick <- integer()
  if (length(taken) + nr <= nd / 2) {
    while (length(pick) < nr) {
      need <- nr - length(pick)
      x <- d[sample.int(nd, 2L * need, replace = TRUE)]
      x <- x[!duplicated(x) & !(x %in% taken) & !(x %in% pick)]
      pick <- c(pick, x[seq_len(min(need, length(x)))])
    }
    return(pick)
  }
  uses <- tabulate(match(taken, d), nd)
  while (length(pick) < nr) {
    cand <- which(uses == min(uses))
    take <- cand[sample.int(length(cand), min(nr - length(pick), length(cand)))]
    uses[take] <- uses[take] + 1L
    pick <- c(pick, d[take])
  }
  pick
}

# Draws under finite donor limits: the recipients of the class one at a time
# in row order, each among its pool's donors that have uses left.
draw_limited <- function(dp, pk, rec_of_pool, selection, w, limit) {
  rec <- sort(unlist(rec_of_pool[pk], use.names = FALSE))
  pool_of <- dp$rec_pool[rec]
  rows <- sort(unique(unlist(dp$pools[pk], use.names = FALSE)))
  left <- limit[rows]
  used <- integer(length(rows))
  at <- vector("list", length(dp$pools))
  at[pk] <- lapply(dp$pools[pk], match, rows)
  resample <- list()
  donor <- rep(NA_integer_, length(rec))
  for (i in seq_along(rec)) {
    a <- at[[pool_of[i]]]
    if (selection == "abb") {
      key <- as.character(pool_of[i])
      if (is.null(resample[[key]])) {
        resample[[key]] <- tabulate(sample.int(length(a), length(a), replace = TRUE), length(a))
      }
    }
    ok <- left[a] > 0
    p <- switch(selection, srswr = NULL, weighted = w[rows[a]], abb = resample[[key]],
                srswor = if (any(ok)) as.double(used[a] == min(used[a][ok])))
    if (!is.null(p)) ok <- ok & p > 0
    cand <- which(ok)
    if (!length(cand)) next
    j <- a[cand[if (length(cand) == 1L) 1L else sample.int(length(cand), 1L, prob = p[cand])]]
    left[j] <- left[j] - 1
    used[j] <- used[j] + 1L
    donor[i] <- rows[j]
  }
  list(rec = rec, donor = donor)
}

# ---- random draws of the nearest-neighbour and allocation hot decks ---------

# The draws of the random hot deck: for each imputation j, list(rec =
# positions in dp$recipients, donor = rows). A class and imputation draw
# from stream (j - 1) * K + k of `streams` (K classes), so the classes are
# the units; on a plan each class travels once, with its pools, weights,
# limits and its m streams.
random_draws <- function(dp, pools_of_class, rec_of_pool, selection, w, limit, streams, m, unlimited) {
  n_class <- length(pools_of_class)
  classes <- which(lengths(pools_of_class) > 0L)
  class_streams <- function(k) streams[(seq_len(m) - 1L) * n_class + k]
  if (!use_future()) {
    return(lapply(seq_len(m), function(j) {
      got <- with_rng(lapply(classes, function(k) {
        draw_class(dp, pools_of_class[[k]], rec_of_pool, selection, w, limit,
                   streams[[(j - 1L) * n_class + k]], unlimited)
      }))
      # (unnamed: names for every recipient would cost more than the draws)
      list(rec = unlist(lapply(got, `[[`, "rec"), use.names = FALSE),
           donor = unlist(lapply(got, `[[`, "donor"), use.names = FALSE))
    }))
  }
  units <- lapply(classes, function(k) {
    random_unit(dp, pools_of_class[[k]], rec_of_pool, w, limit, class_streams(k))
  })
  # limited draws look at every donor of the class for each recipient
  cost <- vapply(units, function(u) {
    length(u$rec) * (1 + any(u$limit < .dbl_max) * length(u$rows))
  }, 0)
  res <- run_units(units, random_unit_draw, selection = selection, unlimited = unlimited, cost = cost)
  lapply(seq_len(m), function(j) {
    list(rec = unlist(Map(function(u, r) u$rec[r[[j]]$rec], units, res), use.names = FALSE),
         donor = unlist(Map(function(u, r) u$rows[r[[j]]$donor], units, res), use.names = FALSE))
  })
}

# One class of the random hot deck, renumbered on its own donor rows and
# recipients; the renumbering keeps every order, so the draws are the same.
random_unit <- function(dp, pk, rec_of_pool, w, limit, streams) {
  rows <- sort(unique(unlist(dp$pools[pk], use.names = FALSE)))
  rec <- sort(unlist(rec_of_pool[pk], use.names = FALSE))
  list(dp = list(pools = lapply(dp$pools[pk], match, rows), rec_pool = match(dp$rec_pool[rec], pk)),
       pk = seq_along(pk), rec_of_pool = lapply(rec_of_pool[pk], match, rec),
       w = w[rows], limit = limit[rows], rows = rows, rec = rec, streams = streams)
}

random_unit_draw <- function(u, selection, unlimited) {
  lapply(u$streams, function(s) {
    with_rng(draw_class(u$dp, u$pk, u$rec_of_pool, selection, u$w, u$limit, s, unlimited))
  })
}
