# The random hot deck within imputation cells: hotdeck_random() and its
# draws (random_draws(), made in src/search/random.cpp).
#
# Every draw comes from the streams of its class (R/streams.R), keyed by the
# class's values, at the recipient's position in its class, so the draws of
# a class depend on nothing but the seed, its own rows and the imputation.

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
#' Earlier versions left the cells of such recipients, and of recipients
#' missing a variable that no row observes, missing. `selection` says how
#' the donor is drawn from that pool (each part, or each variable, draws on
#' its own):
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
#'   to its survey weight (`survey_weights`, which it needs).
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
#' missing cells. Under `"srswor"` without limits the pools of a cell are
#' served in the order of their first recipient row, and the recipients of
#' a pool in row order.
#'
#' No pool's list of donors is built: a draw proposes rows of the cell
#' (uniformly, or by weight) and keeps the first that belongs to the pool
#' and qualifies, and only after many refusals lists the pool and draws
#' among its qualifying rows. Either way each qualifying donor has exactly
#' the probability that `selection` gives it; the cost is about one
#' proposal per recipient while its pool is not a small share of its cell,
#' and memory stays in proportion to the data however many missing
#' patterns there are.
#'
#' @section Survey weights:
#' With `survey_weights`, a row of weight 0 never donates, under every
#' selection: it is left out of the pools (it is still a recipient where it
#' is missing), and recipients whose pool holds no donor of positive weight
#' keep their missing cells, which the warning counts. `"weighted"` draws
#' with probability proportional to the weight; `"srswr"` and `"srswor"`
#' draw among the donors of positive weight as they draw without weights;
#' `"abb"` draws the bootstrap resample of each pool with probability
#' proportional to the weight, and the recipients draw from the resample
#' with equal probabilities, so that the weights enter once. The weight
#' column is neither imputed nor among the default `variables`. Without
#' `survey_weights` (the default) nothing changes.
#'
#' @inheritSection random-numbers Random numbers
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
#' @section Threads:
#' The classes are drawn on several threads, each class on one: their
#' number is the `threads` argument, else the option `Zelbrant.threads`,
#' else half of the machine's cores (at most 2 while a package check runs).
#' Each class draws from its own streams, so the result is the same for
#' any number of threads.
#'
#' @section Parallel and cluster runs:
#' The draws are made in compiled code, class by class, in the session:
#' a plan of the future framework is not used, since sending the classes to
#' workers would cost more than drawing them. The result is the same under
#' every plan.
#'
#' @inheritSection hotdeck_nn Missing values
#' @inheritSection hotdeck_nn Data frames, tibbles and data.tables
#' @inheritParams hotdeck_nn
#' @param variables The columns to impute, by name, position or logical mask,
#'   or a formula `lhs ~ 1 | classes` in the style of simputation (the
#'   classes after `|` take the place of `by`). By default every column that
#'   is neither a class column nor the survey weight column. Any atomic column type
#'   can be imputed and keeps its type, levels and attributes.
#' @param ... Not used: every argument after `by` must be named in full,
#'   and anything given here is an error that names it (and the argument it
#'   was probably meant for).
#' @param selection How the donor is drawn: `"srswr"`, `"srswor"`,
#'   `"weighted"` or `"abb"` (see Details).
#' @param survey_weights `NULL`, or survey weights: the name of a numeric
#'   column of `data` (left out of the default `variables`), or a numeric
#'   vector with one non-negative finite weight per row (see Survey
#'   weights). Needed for `selection = "weighted"`.
#' @param donors `"pattern"`, `"variable"` or `"complete"`: which rows of a
#'   cell may serve a recipient (see Details).
#' @param m The number of imputations, a whole number from 1 to 10000.
#' @param seed `NULL`, or a whole number that makes the draws reproducible.
#' @param threads `NULL`, or the number of threads the draws may run on (see
#'   Threads). The result is the same for any number.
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
                           survey_weights = NULL, donors = c("pattern", "complete", "variable"),
                           donor_limit = Inf, m = 1, seed = NULL,
                           flags = FALSE, nan = c("missing", "value"), threads = NULL) {
  check_dots("hotdeck_random", ...)
  # NaN is told apart in the passes over the columns (scan_nan = FALSE)
  dset <- dataset_in(data, variables, by = by, nan = nan, flags = flags, uses_match_on = FALSE,
                     scan_nan = FALSE)
  nan_value <- dset$state$nan == "value"
  data <- dset$data
  check_data(data)
  n <- nrow(data)
  selection <- check_method(selection, .selections, "selection")
  donors <- check_method(donors, .donor_sets, "donors")
  sw <- survey_weights_in(data, survey_weights)
  if (selection == "weighted" && is.null(sw)) {
    stop_arg("survey_weights", "a weight column or one weight per row for selection \"weighted\"", "NULL")
  }
  sel <- select_vars_by(data, dset$variables, dset$by, "impute", sw$column)
  vars <- sel$vars
  # one limit for all stays one number (80 MB at 10^7 rows otherwise)
  limit <- as_limits(donor_limit, if (length(donor_limit) == 1L) 1L else n, "donor_limit")
  m <- check_m(m, n)
  threads <- thread_count(threads)
  seed <- draw_seed(seed)

  rows <- missing_rows_cols(data, vars, nan_value)
  names <- column_names(data)
  class <- if (length(sel$by)) class_ids(data, sel$by, nan_na = !nan_value) else rep(1L, n)
  hashes <- class_hashes(lapply(sel$by, function(k) get_column(data, k)), class, nan_na = !nan_value)
  use <- skip_unobserved(rows, n, names[vars])
  lay <- pool_layout_rows(use, n, class, donors)
  # the donors' view, in which rows of survey weight 0 fit no pool; the
  # recipients keep their own patterns (`own`) for the reasons below
  view <- donor_view(lay, if (!is.null(sw)) sw$w > 0)
  unweighted <- if (!is.null(sw)) empty_pools(view) & !empty_pools(lay)
  own <- if (!is.null(sw)) lay[c("class", "pid")]
  # the draws read the rows of each class and their patterns, in class
  # order, in place of the class and pattern of each row
  groups <- class_rows(class, lay$nk, view$pid)
  lay$class <- lay$pid <- view$class <- view$pid <- NULL
  rm(class)

  settings <- list(selection = selection, donors = donors,
                   survey_weights = weights_label(sw, names),
                   donor_limit = donor_limit, m = if (m > 1L) m, seed = seed,
                   by = if (length(sel$by)) names[sel$by])
  cols <- random_draws(view, rows, selection, sw$w, limit, seed, hashes, m, threads, groups)
  # why cells stay missing, asked only when some are (in the first imputation)
  first <- if (m > 1L) lapply(cols, function(d) d[, 1L]) else cols
  if (any(mapply(function(d, r) length(r) && anyNA(d), first, use))) {
    view[c("class", "pid")] <- ungroup_rows(groups, n)
    lay[c("class", "pid")] <- if (is.null(own)) view[c("class", "pid")] else own
    parts <- cell_parts(lay, rows, n)
    why <- part_reasons(lay, part_donors(parts, first, length(lay$recipients)), empty_pools(lay),
                        function(q) build_pools(view, q),
                        left = if (selection == "weighted" && all(limit >= .dbl_max)) "weight" else "limit",
                        unweighted = unweighted)
    warn_unfilled(rows, parts, first, why, donors, length(sel$by) > 0L)
  }
  if (m > 1L) return(new_mi(dset, vars, rows, cols, "random hot deck", settings, "hotdeck_random"))
  rec <- new_record("random hot deck", settings, names[vars], rows, cols)
  dataset_out(dset, attach_imputation(fill_missing(data, vars, rows, cols), rec), vars)
}

# The donors of the missing cells `rows` (per imputed variable, its missing
# rows) from the parts of the layout `lay` (pool_layout()) in each
# imputation: per variable the donor row of each cell, NA where the pool has
# no donor left (or the cell no part); a matrix with a column per imputation
# when m > 1. The draws are made in compiled code from the streams of each
# class (tags "donor" and "bootstrap", keyed by `hashes`), so they depend on
# the seed, the class's values and rows, and the imputation alone. `groups`
# the rows of each class and their patterns (class_rows()); `w` the survey
# weights or NULL (read by "weighted" and by the resample of "abb").
random_draws <- function(lay, rows, selection, w, limit, seed, hashes, m, threads = 1L,
                         groups = class_rows(lay$class, lay$nk, lay$pid)) {
  n <- length(groups$rows)
  .Call(C_random_draws$address, groups$rows, groups$start, groups$pid, lay$pat, lay$pool_miss,
        lay$pool_class, lay$recipients, lay$rec_pool, lay$donors == "complete",
        match(selection, .selections) - 1L, if (selection %in% c("weighted", "abb")) w,
        if (any(limit < .dbl_max)) rep_len(limit, n),
        stream_keys(seed, hashes, "donor"), stream_keys(seed, hashes, "bootstrap"),
        as.integer(m), as.integer(threads), lapply(rows, as.integer))
}

# ---- the replicates of a survey replicate imputation (R/survey.R) ---------

# The set-up of hotdeck_random(data, <args>) made once for the draws of
# every replicate: `args` the call's arguments as the full-sample call took
# them (checked by it), less the selection, weights, m and seed.
random_replicate_setup <- function(data, args) {
  nan <- if (is.null(args$nan)) "missing" else args$nan
  dset <- dataset_in(data, args$variables, by = args$by, nan = nan, flags = FALSE,
                     uses_match_on = FALSE, scan_nan = FALSE)
  nan_value <- dset$state$nan == "value"
  data <- dset$data
  n <- nrow(data)
  sel <- select_vars_by(data, dset$variables, dset$by, "impute")
  donors <- check_method(if (is.null(args$donors)) .donor_sets else args$donors, .donor_sets, "donors")
  limit <- if (is.null(args$donor_limit)) Inf else args$donor_limit
  rows <- missing_rows_cols(data, sel$vars, nan_value)
  class <- if (length(sel$by)) class_ids(data, sel$by, nan_na = !nan_value) else rep(1L, n)
  hashes <- class_hashes(lapply(sel$by, function(k) get_column(data, k)), class, nan_na = !nan_value)
  use <- suppressWarnings(skip_unobserved(rows, n, column_names(data)[sel$vars]))
  lay <- pool_layout_rows(use, n, class, donors)
  groups <- class_rows(class, lay$nk, lay$pid)
  lay$class <- lay$pid <- NULL
  list(lay = lay, groups = groups, rows = rows, hashes = hashes, names = column_names(data)[sel$vars],
       limit = as_limits(limit, if (length(limit) == 1L) 1L else n, "donor_limit"),
       threads = thread_count(args$threads))
}

# The donor of every missing cell, per variable, in the draw of
# hotdeck_random(<args>, selection = "weighted", survey_weights = w, seed =
# seed) from the set-up above. Weighted draws never propose a row of
# weight 0, so they need not the donors' view that keeps such rows out of
# the pools (donor_view()): the draws are the same without it, and a
# replicate is spared building it.
random_replicate_draws <- function(setup, w, seed) {
  cols <- random_draws(setup$lay, setup$rows, "weighted", w, setup$limit, seed, setup$hashes, 1L,
                       setup$threads, setup$groups)
  stats::setNames(cols, setup$names)
}
