# The nearest-neighbour hot deck: donor pools per class and missing pattern,
# served in one pass under per-donor limits that hold across all pools; its
# units of work for the future runner (nn_match_units(), nn_unit_match()).

#' Nearest-neighbour hot deck
#'
#' Fills the missing cells of each incomplete row (a recipient) with the
#' values of its nearest donor row that may still be used.
#'
#' Recipients are the rows with a missing value in at least one of
#' `variables`. Which rows may serve a recipient as donors is set by
#' `donors`:
#'
#' * `"pattern"` (the default): the rows of its class observed in every
#'   variable that the recipient misses, so that one donor gives all of its
#'   missing values and the values of a row stay together. A donor may miss
#'   other variables. Recipients with the same missing pattern share one
#'   pool of donors, and data without a single complete row can still be
#'   imputed. When no row of the class has all of a recipient's missing
#'   variables observed, its cells are split into parts, each given by a
#'   donor of its own: first the largest set of its missing variables that
#'   one row of the class observes (among sets of equal size, the one that
#'   holds the earliest of `variables`), then the largest set of those left,
#'   and so on; the donors of a part are the rows observed in all of its
#'   variables. The parts are decided once per class and missing pattern,
#'   from the missing patterns present in the class, so every recipient of
#'   that pattern is split alike. Variables that no row of the class
#'   observes stay missing. Finding that no row has a pattern whole takes a
#'   look at every distinct pattern of the class, so on wide data where
#'   almost no row has any recipient's pattern whole the parts cost time
#'   quadratic in the rows of a class (2 s at 16,000 rows of 60 variables,
#'   half of them missing); elsewhere they cost next to nothing.
#' * `"variable"`: each missing variable from a pool of its own, the rows of
#'   the class observed in it, as the kNN imputation of the VIM package
#'   does: every cell takes the value of the nearest donor that has it, and
#'   the values of one row may come from several donors.
#' * `"complete"`: the rows complete in all of `variables`, the same pool
#'   for every recipient (of a class).
#'
#' A variable that no row observes is skipped with a warning that names it:
#' its cells stay missing and the others are filled. [imputation()] records
#' the donor of every cell.
#'
#' The distance between a recipient and a donor is taken over the matching
#' variables in which both have a value, and scaled up to the full number of
#' matching variables (except for `"chebyshev"`): `"absolute"` sums absolute
#' differences, `"squared"` squared differences, `"power"` differences
#' raised to `p` (no root is taken), `"chebyshev"` takes the largest
#' difference. A pair without any such variable has no distance and is never
#' matched.
#'
#' Numbers, dates and times are compared as numbers, divided by their
#' standard deviation or range when `scale` asks for it (a constant variable
#' is left as it is), so that variables on different scales count alike. An
#' ordered factor counts its rank difference over the number of levels minus
#' one, and a factor or text column 0 where two rows agree and 1 where they
#' differ, in every metric, as in Gower's distance; neither is scaled
#' further. Each variable is then multiplied by its weight (with a squared or
#' power metric the weight enters squared or to the power); a weight of 0
#' leaves it out. In the rescaling to the full number of matching variables
#' every variable counts once, a factor as well.
#'
#' Distances cannot overflow on finite values: where huge values or weights
#' would take a distance near the largest double (the mark of a pair
#' without a distance), the weights are taken relative to the largest one,
#' and then every matching column is divided by one power of two, which is
#' exact and keeps every comparison of distances (for `"power"`, up to the
#' rounding of its powers). `weights = c(1e160, 1e160)` thus gives the
#' donors of equal weights of 1. Where nothing would overflow, nothing
#' changes.
#'
#' Results that differ from earlier versions: the default matching
#' variables were the numeric columns only, so data with logical, date,
#' factor or text columns now find other donors; an ordered factor counted
#' 0 or 1 and a factor each of its levels in the rescaling; cells that no
#' single row had were left missing, as were all the cells of recipients
#' missing a variable that no row observes; and ties went to the first row.
#'
#' Recipients are served one after another, in the order given by `order`,
#' the parts of a recipient one after another: each part takes the nearest
#' donor of its pool whose `donor_limit` is not used up; among donors at the
#' same distance the first row wins. The limits count every part a donor
#' serves (with `donors = "variable"` every cell), across all pools and
#' classes: a donor that serves recipients of several missing patterns uses
#' up the same limit. A donor never serves two parts of one recipient under
#' `"pattern"`, since a row observed in both would have given them as one. With a finite limit the result
#' depends on the order, since an early recipient may use up a donor that a
#' later one would have liked. `order = "random"` serves them in a random
#' order, drawn with `seed` when given; the seed is used without touching the
#' random number stream of the session. With `by`, donors serve only the
#' recipients of their own class.
#'
#' `k > 1` draws each recipient's donor at random among the `k` nearest
#' donors of its pool that may still be used, with equal probabilities
#' (`draw = "uniform"`) or with probabilities proportional to 1 / distance
#' (`draw = "inverse"`; donors at distance 0, when there are some, share all
#' of it). When several donors tie at the `k`-th distance, the `k` nearest
#' take as many of them as are needed drawn at random (`ties = "random"`,
#' the default), or those that come first in row order (`ties = "first"`).
#' With `k = 1`, random ties draw the donor among all the nearest; where no
#' two donors lie at the same distance they change nothing. On coarse
#' matching variables many donors lie at the same distance, and always
#' taking the first row biases the imputed values towards the rows that
#' come first in the data (on data sorted by a matching variable, towards
#' one end of it).
#'
#' Each draw takes two random numbers of its own recipient: the first
#' chooses between the nearer donors (in row order) and the block of donors
#' tied at the `k`-th distance, by their probabilities; the second chooses
#' within the block, in row order. The draws come from `seed` (without it
#' one is drawn from the session's random numbers, so that [set.seed()]
#' reproduces a run, and recorded), from a random number stream of the
#' recipient's class and of the recipient (see [random-numbers]): they depend
#' neither on other classes, `block_size`, `search`, the number of threads
#' nor the workers of a future plan. `k = 1` with `ties = "first"` draws
#' nothing: it is the exact nearest-neighbour hot deck of versions before
#' random ties became the default.
#'
#' `search` chooses how the nearest donors are found: by comparing each
#' recipient with every donor of its pool (`"brute"`), through search trees
#' that skip donors proven farther (`"tree"`), or by the size of the data
#' (`"auto"`). All of them give the same donors, for every setting of `k`,
#' `ties`, `draw` and `donor_limit`. The search runs on `threads` threads of
#' the machine (see Threads); the result does not depend on their number.
#'
#' The recipients are worked through in blocks of `block_size`, the limits
#' that one block used up handed on to the next, so the result is the same
#' as for one large block while memory stays bounded by `block_size` times
#' the number of donors. The default takes blocks of about 2^21 distances;
#' a block is shrunk so that its distances fit the native library's 32-bit
#' element counts.
#'
#' A part that finds no donor keeps its missing cells. One warning says why
#' cells stay missing, with the number of cells and recipients for each
#' reason: no row of the class observes the variable (or, for
#' `"complete"`, no row of the class is complete), the recipient has no
#' matching variable observed, no donor of its pool shares an observed
#' matching variable with it, or the pool's donors have no `donor_limit`
#' left; [imputation()] lists the cells. When no cell can be filled at all
#' the warning says so and the data come back as they were, so that a loop
#' over data sets goes on. Data without rows or without a missing cell come
#' back unchanged with an empty record.
#'
#' @section Survey weights:
#' With `survey_weights`, a row of weight 0 never donates: it belongs to no
#' donor pool (it is still a recipient where it is missing), and a part
#' whose pool holds only donors of weight 0 keeps its cells, which the
#' warning counts as "no donor of positive weight in the pool". The
#' distance decides as without weights, and the weights enter the draws:
#' among donors tied at random (`ties = "random"`) and among the `k`
#' nearest, each donor is drawn with probability proportional to its weight
#' (times 1 / distance with `draw = "inverse"`). The `k` nearest are the
#' same as without weights; a block tied at the `k`-th distance weighs its
#' share of the weight of the tied donors under random ties (the weight of
#' the first ones in row order under `ties = "first"`), and within it a
#' donor is drawn by weight. `k = 1` with `ties = "first"` draws nothing,
#' and the weights only keep the donors of weight 0 out. With `m > 1` each
#' imputation bootstraps the donors of positive weight as without weights
#' and then draws by weight among the nearest of the resample. Without
#' `survey_weights` (the default) nothing changes.
#'
#' @section Multiple imputation:
#' With `m > 1` the result is an object of class `"zelbrant_mi"`, which
#' keeps the data once and the donor row of every imputed cell in each of
#' the `m` imputations: [complete_mi()] builds the completed data sets,
#' `with(x, expr)` fits an analysis to each for `mice::pool()`,
#' `summary()` and [plot_imputation()] compare the imputations, and
#' [as_mids()] hands them to mice.
#'
#' Each imputation is proper, in the sense of Rubin: it first replaces each
#' donor pool by an approximate Bayesian bootstrap resample of its donors
#' (Rubin and Schenker 1986), as many draws with replacement as the pool
#' has donors, and then serves the recipients from the resample as above:
#' the nearest donor of the resample, or a draw among its `k` nearest, where
#' a donor drawn twice counts twice. This is the hot deck of Siddique and
#' Belin (2008), who bootstrap the donors before matching on a distance.
#' Repeating the single-imputation hot deck with other seeds instead treats
#' the donors at hand as the population and understates the variance
#' between imputations, so that intervals come out too narrow (Andridge and
#' Little 2010 review both). With few donors per pool the bootstrap's
#' variance estimates carry a small bias of order one over the pool size
#' (Kim 2002). Draw among a few nearest for multiple imputation: in a MAR
#' simulation (500 data sets of 500 rows, 30% missing, m = 20; see the
#' package's benchmarks) `k = 5` gave pooled standard errors 0.95 to 0.99
#' times the empirical ones and the coverage of mice's pmm, while `k = 1`
#' gave 0.88 to 0.91, since the nearest donor of a resample varies too
#' little. Donor limits hold within each imputation. The resamples and
#' the draws come from `seed`, one random number stream per class and
#' imputation, so that they depend neither on `block_size` nor on the
#' workers of a plan; `m = 1` is the single hot deck, unchanged.
#'
#' @references
#' Andridge, R. R. and Little, R. J. A. (2010). A review of hot deck
#' imputation for survey non-response. *International Statistical Review*,
#' 78(1), 40-64.
#'
#' Kim, J. K. (2002). A note on approximate Bayesian bootstrap imputation.
#' *Biometrika*, 89(2), 470-477.
#'
#' Rubin, D. B. and Schenker, N. (1986). Multiple imputation for interval
#' estimation from simple random samples with ignorable nonresponse.
#' *Journal of the American Statistical Association*, 81(394), 366-374.
#'
#' Siddique, J. and Belin, T. R. (2008). Multiple imputation using an
#' iterative hot-deck with distance-based donor selection. *Statistics in
#' Medicine*, 27(1), 83-102.
#'
#' @section Missing values:
#' A cell is missing when [is.na()] says so: `NA`, and `NaN` in double
#' columns. A `NaN` that nothing fills comes back as `NaN`, and a `NaN` in a
#' matching variable is skipped in distances as `NA` is. With
#' `nan = "value"`, `NaN` is an observed value instead, as it is for the
#' building blocks ([seq_fill()], [mean_fill()], [donor_distances()], ...)
#' and the native routines: it is neither filled nor skipped, and a donor
#' may hand it on.
#'
#' @section Data frames, tibbles and data.tables:
#' The result has the class and attributes of `data`. A data.table comes
#' back as a new, valid data.table (`:=` works on it and never reaches
#' `data`), keeping its key and indices unless a column they cover was
#' filled, in which case they are dropped. The groups of a grouped data
#' frame (`dplyr::group_by()`) are the classes, and the result keeps them;
#' `by` must then be `NULL`, as for dplyr's own `.by`, since the groups
#' already say it (`dplyr::ungroup()` first to impute across them).
#' Neither package is needed otherwise.
#'
#' @section Formulas:
#' `variables` may be a formula `lhs ~ rhs | classes`, in the style of the
#' simputation package: the variables to impute on the left, joined by `+`,
#' the matching variables on the right and the class columns after `|`, e.g.
#' `Ozone + Solar.R ~ Wind + Temp | Month`. A `.` (or a missing left side)
#' stands for the default selection. `match_on` and `by` are then `NULL`.
#'
#' @inheritSection random-numbers Random numbers
#'
#' @section Threads:
#' The search for donors runs on several threads. Their number is the
#' `threads` argument, else the option `Zelbrant.threads`, else half of the
#' machine's cores; it is at most 2 while a package check runs (the
#' environment variable `_R_CHECK_LIMIT_CORES_`) and never above
#' `OMP_THREAD_LIMIT`. Without donor limits the recipients are shared out
#' among the threads; under finite limits each class is served by one
#' thread, in the serving order, since a recipient depends on what the
#' earlier ones of its class used up, so a single class runs on one thread.
#' Under a future plan each worker runs on one thread.
#'
#' @section Parallel and cluster runs:
#' When a plan of the future framework is set, e.g.
#' `future::plan("multisession", workers = 4)` for four local cores,
#' `future::plan("cluster", workers = c("node1", "node2"))` for other
#' machines, or a job scheduler through the future.batchtools package, the
#' search for donors is spread over the plan's workers (the future.apply
#' package must be installed, and Zelbrant on every worker). Without a plan,
#' under `plan("sequential")` or with a single worker, everything runs in
#' the session.
#'
#' Donor pools that share no donor of finite `donor_limit` are independent,
#' so with `by` the classes always go to different workers. A pool whose
#' donors are all unlimited (the default `donor_limit = Inf`) is cut into
#' blocks of recipients as well, so that one large class is spread too.
#' Pools joined by donors of finite limit, as the pools of one class are
#' under a common finite limit, stay on one worker and are served there in
#' the serving order, since each recipient depends on what the earlier ones
#' used up. Each worker receives its recipients and the donors of their
#' pools only, not the whole data set.
#'
#' The result is the same as that of the sequential run for every plan and
#' any number of workers: the same donors, values and record (a random
#' serving order is drawn in the session). Errors and warnings reach the
#' session as they would sequentially. An interrupt stops the call at once;
#' workers still busy with it finish their part in the background, and the
#' next call gets a fresh set of workers of the same plan.
#'
#' When a plan helps: a call under a plan costs about a quarter of a second
#' more (starting and collecting the workers' jobs) and the time to send each
#' worker its rows of the matching matrix (about 5 ns per byte), and the
#' session still scales the matching variables, lays out the pools, cuts the
#' units and keeps the record. So a plan gains with much search per row:
#' many recipients, many matching variables, the brute-force search or large
#' pools. On 10^7 rows in 1,000 classes with three matching variables and
#' one thread each, 4 workers take 9 s against 20 s without a plan, about
#' twice as fast, not four times: about 6 s of the 9 are the session's own
#' share. The search is sent out only when it is estimated to gain; smaller
#' calls run in the session under any plan. On one machine the threads of
#' the search (`threads`) spread the same work without copying the data and
#' with nothing to start, so they are the first choice; a plan adds the
#' cores of other machines, or workers beside threads when the session's
#' own share of the call is small.
#'
#' @param data A data frame (a tibble, data.table, ...) or a numeric matrix.
#' @param variables The columns to impute, by name, position or logical mask,
#'   or a formula (see Formulas). By default every column that is not a class
#'   column. Any atomic column type can be imputed and keeps its type, levels
#'   and attributes. Each chosen column must have a name of its own in the
#'   data.
#' @param match_on The columns that distances are measured on. By default
#'   every column that is not a class column and can be compared: numeric,
#'   integer and logical columns, dates and times (`Date`, `POSIXct`,
#'   `difftime`), ordered factors, and factor and text columns with at most
#'   100 distinct values (more, as in identifiers or free text, say little
#'   about nearness; name such a column to use it). The imputed variables
#'   are among them: a donor is near where it agrees on what the recipient
#'   has. See Details for how each kind is compared. To take donors of the
#'   same value only, put the column in `by` instead.
#' @param ... Not used: every argument after `match_on` must be named in
#'   full, and anything given here is an error that names it (and the
#'   argument it was probably meant for).
#' @param method The distance: `"absolute"`, `"squared"`, `"power"` or
#'   `"chebyshev"`.
#' @param p The exponent for `method = "power"`, a finite number above 0:
#'   with 0 every donor is as near as any other, and below 0 the farthest
#'   would be the nearest. ([donor_distances()] takes any exponent.)

#' @param weights `NULL`, or one non-negative weight per column of `match_on`
#'   (of the default selection, in the order of the columns of `data`). A
#'   weight of 0 leaves its variable out, as if it were not in `match_on`.
#' @param scale `"sd"` (the default), `"none"` or `"range"`: divide each
#'   matching variable by its standard deviation or range first, so that a
#'   variable counts by its spread, not by its unit. A spread that is not
#'   finite (values near the largest double) is an error naming the column.
#' @param donor_limit How many recipients one donor may serve: a
#'   non-negative whole number or `Inf`, one for all donors or one per row of
#'   `data` (only donor rows are read).
#' @param order The order in which recipients are served: `"data"` (row
#'   order), `"random"`, or a vector of row numbers that lists every
#'   recipient row once (other rows in it are ignored), such as
#'   `order(data$x)`.
#' @param seed `NULL`, or a whole number that makes `order = "random"` and
#'   the draws of `k > 1`, `ties = "random"` and `m > 1` reproducible; an
#'   error otherwise (`k = 1` with `ties = "first"`), as it would change
#'   nothing.
#' @param by Class columns, by name, position or logical mask, or `NULL` for
#'   none. Rows with equal values in every class column form a class; `NA` is
#'   a class value of its own. `by` names columns of `data`: a vector of class
#'   values is an error that says so (add it to `data` as a column and name
#'   that).
#' @param donors Which rows may serve a recipient: `"pattern"`, the rows
#'   observed in every variable that it misses (or in every variable of a
#'   part, where no row has them all), `"variable"`, for each missing
#'   variable the rows observed in it, or `"complete"`, the rows complete in
#'   all of `variables` (see Details).
#' @param search How the nearest donors are found: `"auto"`, `"brute"` or
#'   `"tree"`. The donors found are the same.
#' @param block_size `NULL` for automatic, or the number of recipients whose
#'   distances are computed at once.
#' @param k The number of nearest donors to draw from, a whole number; 1
#'   takes the nearest.
#' @param ties `"random"` (the default) or `"first"`: how donors at equal
#'   distances are chosen between (see Details). `"first"` gives the
#'   results of versions before random ties became the default.
#' @param draw `"uniform"` or `"inverse"`: the probabilities with which one
#'   of the `k` nearest is drawn (used when `k > 1`).
#' @param flags `FALSE`, `TRUE` to add one logical column `<variable>_imp`
#'   per chosen variable, `TRUE` in its filled cells (as the VIM package
#'   does), or a string to use as the suffix instead of `"_imp"`. Data frames
#'   only. Unlike the record, flag columns travel with the rows when the
#'   result is sorted or filtered.
#' @param m The number of imputations, a whole number from 1 to 10000 (see
#'   Multiple imputation).
#' @param threads `NULL`, or the number of threads the search may run on
#'   (see Threads). The result is the same for any number.
#' @param nan `"missing"` (the default) or `"value"`: whether `NaN` is a
#'   missing value or an observed one (see Missing values).
#' @param survey_weights `NULL`, or survey weights: the name of a numeric
#'   column of `data` (then neither imputed nor a default matching
#'   variable), or a numeric vector with one non-negative finite weight per
#'   row. A row of weight 0 never donates; see Survey weights for what else
#'   they change.
#' @return `data` with the missing cells filled, of the same kind and with the
#'   same names, types and attributes (and the flag columns), and an
#'   `"imputation"` attribute that records each imputed cell and the donor
#'   row it came from (see [imputation()]). With `m > 1`, an object of class
#'   `"zelbrant_mi"` (see Multiple imputation).
#' @family imputation methods
#' @export
#' @examples
#' x <- hotdeck_nn(airquality, match_on = c("Wind", "Temp"))
#' summary(x$Ozone)
#' head(imputation(x))
#'
#' # a donor drawn among the five nearest, reproducibly; or the nearest with
#' # ties broken at random (Month and Day tie often)
#' k5 <- hotdeck_nn(airquality, match_on = c("Month", "Day"), k = 5, seed = 1)
#' tr <- hotdeck_nn(airquality, match_on = "Month", ties = "random", seed = 1)
#' table(imputation(tr)$donor %in% imputation(hotdeck_nn(airquality, match_on = "Month"))$donor)
#'
#' # no row is complete: every row misses a or b, yet each finds donors
#' # observed where it misses
#' d <- data.frame(a = c(1.1, NA, 2.9, NA, 5.2, 6.1),
#'                 b = c(NA, 2.0, NA, 4.1, 4.9, NA),
#'                 x = c(1, 2, 3, 4, 5, 6))
#' imputation(hotdeck_nn(d, match_on = "x"))
#'
#' # the same with airquality once Day is blanked on every complete row:
#' # a recipient missing Ozone takes donors observed in Ozone only
#' aq <- airquality
#' aq$Day[complete.cases(aq)] <- NA
#' y <- hotdeck_nn(aq, variables = c("Ozone", "Solar.R", "Day"),
#'                 match_on = c("Wind", "Temp"))
#' colSums(is.na(y))
#'
#' # each donor used at most twice, recipients in a reproducible random order
#' y <- hotdeck_nn(airquality, donor_limit = 2, order = "random", seed = 1)
#' rec <- imputation(y)
#' max(table(rec$donor[!duplicated(rec$row)]))
#'
#' # twenty proper imputations, pooled by Rubin's rules
#' mi <- hotdeck_nn(airquality, c("Ozone", "Solar.R"), c("Wind", "Temp"), k = 5, m = 20, seed = 1)
#' summary(mi)
#' if (requireNamespace("mice", quietly = TRUE)) {
#'   summary(mice::pool(with(mi, lm(Ozone ~ Wind + Temp))))
#' }
#'
#' # donors only from the same month, as a formula, with flag columns
#' z <- hotdeck_nn(airquality, Ozone + Solar.R ~ Wind + Temp | Month, flags = TRUE)
#' head(z)
#' summary(attr(z, "imputation"))
#'
#' # no row has both a and b: row 2 takes a from one donor, b from another
#' d <- data.frame(a = c(1, NA, 3, NA), b = c(NA, NA, 2, 4), x = c(1, 2, 3, 4))
#' imputation(hotdeck_nn(d, c("a", "b"), "x"))
#' # each variable from the nearest row observed in it
#' imputation(hotdeck_nn(d, c("a", "b"), "x", donors = "variable"))
#'
#' if (requireNamespace("VIM", quietly = TRUE)) {
#'   # soil samples: no sample has all the elements it misses, yet each
#'   # missing value comes from a nearby sample that has it; three elements
#'   # measured in no sample are skipped
#'   data(chorizonDL, package = "VIM")
#'   ch <- hotdeck_nn(chorizonDL, match_on = c("XCOO", "YCOO"))
#'   table(imputation(ch)$filled)
#' }
hotdeck_nn <- function(data, variables = NULL, match_on = NULL, ...,
                       method = c("absolute", "squared", "power", "chebyshev"), p = NULL,
                       weights = NULL, scale = c("sd", "none", "range"),
                       donor_limit = Inf, order = c("data", "random"), seed = NULL,
                       by = NULL, donors = c("pattern", "complete", "variable"),
                       search = c("auto", "brute", "tree"), block_size = NULL,
                       k = 1, ties = c("random", "first"), draw = c("uniform", "inverse"),
                       flags = FALSE, nan = c("missing", "value"), m = 1, threads = NULL,
                       survey_weights = NULL) {
  check_dots("hotdeck_nn", ...)
  dset <- dataset_in(data, variables, match_on, by, nan, flags)
  data <- dset$data
  check_data(data)
  sw <- survey_weights_in(data, survey_weights)
  a <- donor_check(data, dset$variables, dset$match_on, method, p, weights, scale, dset$by, sw$column)
  limit <- as_limits(donor_limit, nrow(data), "donor_limit")
  if (!is.null(seed)) check_seed(seed)
  donors <- check_method(donors, .donor_sets, "donors")
  search <- check_method(search, c("auto", "brute", "tree"), "search")
  if (!is.null(block_size)) {
    check_number(block_size, "block_size", min = 1)
    if (block_size != trunc(block_size)) stop_arg("block_size", "a whole number", describe(block_size))
  }
  k <- check_whole(k, "k")
  ties <- check_method(ties, rev(.ties), "ties")
  draw <- check_method(draw, c("uniform", "inverse"), "draw")
  drawn <- k > 1L || ties == "random"
  m <- check_m(m, nrow(data))
  threads <- thread_count(threads)
  check_seed_used(seed, order, drawn || m > 1L)
  if (is.character(order) && check_method(order, .orders, "order") == "random") seed <- draw_seed(seed)
  s <- donor_build(data, a)
  served <- serving_order(order, seed, s$recipients, s$n)
  names <- s$names[s$vars]

  pl <- pool_layout_rows(skip_unobserved(s$rows, s$n, names), s$n, s$class, donors)
  # the donors' view: rows of survey weight 0 donate to no pool
  view <- donor_view(pl, if (!is.null(sw)) sw$w > 0)
  po <- part_order(pl, served, s$n)
  rec <- pl$recipients[po]
  rec_pool <- pl$rec_pool[po]
  unlimited <- all(limit >= .dbl_max)
  if (drawn || m > 1L) seed <- draw_seed(seed)
  if (m > 1L) {
    pools <- build_pools(view)
    empty <- lengths(pools) == 0L
    donors_mi <- nn_imputations(s, data, view, rec, rec_pool, po, pools, limit, k, ties, draw, seed,
                                search, block_size, m, threads, mass = sw$w)
  } else {
    u <- if (drawn) nn_uniforms(nn_keys(seed, data, s$by, s$class), 1L, s$class, pl$recipients, po)
    found <- nn_serve_parts(s$x, view, rec, rec_pool, s$method, s$p, limit, search, block_size,
                            k, ties, draw, u, threads, s$count, mass = sw$w)
    empty <- found$empty
  }
  # pools of weight-0 donors only are told from those without any
  unweighted <- if (!is.null(sw)) empty_pools(view) & !empty_pools(pl)
  if (!is.null(unweighted)) empty <- empty & !unweighted
  if (m == 1L) {
    donor <- rep(NA_integer_, length(po))
    donor[po] <- found$donor
  } else {
    donor <- donors_mi[[1L]]
  }

  settings <- list(method = s$method, p = if (s$method == "power") s$p, scale = s$scale,
                   weights = s$weights, donor_limit = donor_limit,
                   order = if (is.character(order)) check_method(order, .orders, "order") else "given",
                   seed = seed, by = if (length(s$by)) s$names[s$by], donors = donors,
                   search = search, block_size = block_size, k = if (k > 1L) k,
                   ties = if (drawn) ties, draw = if (k > 1L) draw,
                   survey_weights = weights_label(sw, s$names))
  rows <- s$rows
  parts <- cell_parts(pl, rows, s$n)
  cols <- part_columns(parts, donor)
  why <- part_reasons(pl, donor, empty, function(j) build_pools(view, j), s$x,
                      if (unlimited) "distance" else "limit", unweighted)
  warn_unfilled(rows, parts, cols, why, donors, length(s$by) > 0L)
  if (m > 1L) {
    return(new_mi(dset, s$vars, rows, part_matrices(parts, donors_mi),
                  "nearest-neighbour hot deck", settings, "hotdeck_nn"))
  }
  out <- fill_missing(data, s$vars, rows, cols)
  rec <- new_record("nearest-neighbour hot deck", settings, names, rows, cols)
  dataset_out(dset, attach_imputation(out, rec), s$vars)
}

# The donor of every part (NA where none) in each of `m` imputations, each
# proper: its own approximate Bayesian bootstrap of every pool (abb_pools()),
# then the nearest donor of the resample, or a draw among its `k` nearest
# (a donor drawn twice counts twice). `rec` and `rec_pool` are the parts in
# serving order, `po` their positions in the layout. The bootstrap and the
# draws take streams of their own per class and imputation. The donor
# limits hold within each imputation.
#
# Where all pools of a class hold the same donors (one pool per class, or
# complete-row donors), a class's resample is one count per row, which the
# search takes as weights: its index is built once and served m times.
# Other layouts serve each imputation's resampled pools by brute force.
nn_imputations <- function(s, data, pl, rec, rec_pool, po, pools, limit, k, ties, draw, seed,
                           search, block_size, m, threads, mass = NULL) {
  n_class <- max(c(1L, s$class))
  keys <- abb_keys(seed, data, s$by, s$class, m)
  drawn <- k > 1L || ties == "random"
  near <- if (drawn) nn_keys(seed, data, s$by, s$class, m)
  first <- match(pl$pool_class, pl$pool_class)
  shared <- identical(pl$donors, "complete") || !anyDuplicated(pl$pool_class)
  index <- NULL
  if (shared && search != "brute") {
    index <- nn_index(s$x, search_pools(pl), s$method, s$p, tabulate(rec_pool, length(pl$pool_class)),
                      s$count, threads = threads)
    on.exit(nn_index_free(index), add = TRUE)
  }
  group <- integer(length(pl$recipients))
  group[po] <- rec_pool
  item <- group_items(s$class, pl$recipients, group, length(pools))
  lapply(seq_len(m), function(j) {
    boot <- abb_pools(pools, pl$pool_class, keys, n_class, j, item)
    u <- if (drawn) nn_uniforms(near, j, s$class, pl$recipients, po)
    found <- if (shared) {
      # the resample of the first pool of each class, as copies per row
      w <- tabulate(as.integer(unlist(boot[unique(first)], use.names = FALSE)), s$n)
      if (!is.null(index)) {
        nn_serve(index, rec, rec_pool, limit, w, k, ties, draw, u, threads, block_size, mass = mass)
      } else {
        nn_match(s$x, rec, rec_pool, list(pools = pools, pool_class = pl$pool_class), s$method, s$p,
                 limit, "brute", block_size, FALSE, k, ties, draw, u, weight = w, count = s$count,
                 mass = mass)
      }
    } else if (!drawn) {
      # the nearest of a resample, ties to the first row: copies change nothing
      nn_match_units(s$x, rec, rec_pool, listed_pools(lapply(boot, unique.default), pl$pool_class, s$n),
                     s$method, s$p, limit, search, block_size, threads = threads, count = s$count)
    } else {
      nn_match_units(s$x, rec, rec_pool, list(pools = boot, pool_class = pl$pool_class), s$method,
                     s$p, limit, "brute", block_size, k, ties, draw, u, count = s$count, mass = mass)
    }
    donor <- rep(NA_integer_, length(po))
    donor[po] <- found$donor
    donor
  })
}

# The donors of the parts `rec` (in serving order, from pools `rec_pool` of
# the layout `pl`) in one imputation: through the search, which reads the
# layout itself, or by brute force over the pools built from it (a bounded
# part at a time where nothing ties the recipients together). Returns what
# nn_match() returns.
nn_serve_parts <- function(x, pl, rec, rec_pool, method, p, limit, search, block_size, k, ties, draw,
                           u, threads, count = NULL, mass = NULL) {
  if (search != "brute") {
    return(nn_match_units(x, rec, rec_pool, search_pools(pl), method, p, limit, search, block_size,
                          k, ties, draw, u, threads, count, mass))
  }
  drawn <- k > 1L || ties == "random"
  if (!drawn && pl$donors != "complete" && all(limit >= .dbl_max)) {
    return(nn_match_parts(x, rec, rec_pool, pl, method, p, limit, block_size, count = count))
  }
  dp <- search_pools(pl, build_pools(pl))
  if (pl$donors == "complete") {
    # all patterns of a class share its complete rows: one pool per class
    # serves them in fewer, larger blocks
    one <- !duplicated(dp$pool_class)
    rec_pool <- match(dp$pool_class, dp$pool_class[one])[rec_pool]
    dp <- list(pools = dp$pools[one], pool_class = dp$pool_class[one])
  }
  found <- nn_match_units(x, rec, rec_pool, dp, method, p, limit, search, block_size, k, ties, draw, u,
                          threads, count, mass)
  if (pl$donors == "complete") found$empty <- found$empty[match(pl$pool_class, dp$pool_class)]
  found
}

# Donor rows held by the pools at once when they are built a part at a
# time (2^25 rows, 128 MB).
.pool_cells <- 2^25

# The brute-force path on pools built a part at a time: consecutive pools
# whose classes hold at most `cells` rows together (a pool holds at most its
# class), each part through one nn_match_units() call on its recipients in
# serving order. Only for unlimited donors, where no recipient depends on
# another. Returns the donor per recipient and which pools were empty.
nn_match_parts <- function(x, rec, rec_pool, lay, method, p, limit, block_size, cells = .pool_cells,
                           count = NULL) {
  if (!length(rec)) return(list(donor = integer(), empty = logical()))
  bound <- as.double(tabulate(lay$class, lay$nk)[lay$pool_class])
  part <- cumsum(bound) %/% cells
  part <- match(part, unique(part))
  donor <- rep(NA_integer_, length(rec))
  empty <- logical(length(bound))
  at <- split(seq_along(rec), structure(part[rec_pool], levels = as.character(seq_len(max(part))),
                                        class = "factor"))
  for (k in seq_along(at)) {
    j <- which(part == k)
    pools <- build_pools(lay, j)
    empty[j] <- lengths(pools) == 0L
    i <- at[[k]]
    res <- nn_match_units(x, rec[i], rec_pool[i] - j[1L] + 1L,
                          list(pools = pools, pool_class = lay$pool_class[j]), method, p, limit,
                          "brute", block_size, count = count)
    donor[i] <- res$donor
  }
  list(donor = donor, empty = empty)
}

# nn_match() on the user's plan: the recipients are cut into one unit per
# worker, each with the rows of `x` that its recipients and their pools
# take. Under finite limits a class stays in one unit, its recipients in
# serving order, so every limit is used up as in one call; without, a class
# may be cut into blocks of recipients. The draws come from uniforms drawn
# in the session for every recipient. Gives what nn_match() gives on the
# whole problem. A search too small to pay for the plan (plan_pays()) runs
# in the session.
nn_match_units <- function(x, rec, rec_pool, dp, method, p, limit, search = "auto",
                           block_size = NULL, k = 1L, ties = "first", draw = "uniform", u = NULL,
                           threads = 1L, count = NULL, mass = NULL) {
  if (!use_future() || !length(rec) ||
      !plan_pays(nn_seconds(x, rec_pool, dp, search), 8 * as.double(length(x)))) {
    return(nn_match(x, rec, rec_pool, dp, method, p, limit, search = search, block_size = block_size,
                    k = k, ties = ties, draw = draw, u = u, count = count, threads = threads,
                    mass = mass))
  }
  nn_match_split(x, rec, rec_pool, dp, method, p, limit, search, block_size, k, ties, draw, u,
                 n_workers(), count, mass)
}

# A low estimate of the seconds the search takes in the session, to weigh
# against a plan (plan_pays()): the brute-force path about half a
# nanosecond per variable of every donor of a recipient's pool, the tree
# at least a microsecond per variable and recipient (3 to 20 measured on
# 10^6 rows).
nn_seconds <- function(x, rec_pool, dp, search) {
  q <- ncol(x)
  if (search != "brute") return(length(rec_pool) * q * 1e-6)
  size <- if (!is.null(dp$pools)) lengths(dp$pools) else tabulate(dp$class, max(dp$pool_class))[dp$pool_class]
  sum(as.double(size)[rec_pool]) * q * 0.5e-9
}

# The same, cut into at most `w` units that run_units() hands out. Only
# what a unit's search reads goes out; where its rows and recipients sit in
# the whole problem stays here, and the limits travel only when some donor
# has one.
nn_match_split <- function(x, rec, rec_pool, dp, method, p, limit, search, block_size, k, ties, draw,
                           u, w, count = NULL, mass = NULL) {
  part <- nn_partition(rec_pool, dp, limit, w)
  units <- nn_units(part, x, rec, rec_pool, dp, limit, u, mass)
  res <- run_units(lapply(units, `[[`, "work"), nn_unit_match, method = method, p = p,
                   search = search, block_size = block_size, k = k, ties = ties, draw = draw,
                   count = count)
  nn_gather(units, res, length(rec), limit, length(dp$pool_class))
}

# The donors (rows of `x`), limits left and empty pools of the whole problem
# from those of its units.
nn_gather <- function(units, res, n_rec, limit, n_pools) {
  donor <- rep(NA_integer_, n_rec)
  empty <- logical(n_pools)
  for (k in seq_along(units)) {
    u <- units[[k]]
    donor[u$pos] <- u$rows[res[[k]]$donor]
    if (is.null(u$work$limit)) {
      limit[u$rows] <- res[[k]]$limit
    } else {
      # Only the unit whose pools hold a limited donor can change its limit.
      used <- which(res[[k]]$limit != u$work$limit)
      limit[u$rows[used]] <- res[[k]]$limit[used]
    }
    empty[u$used] <- res[[k]]$empty
  }
  list(donor = donor, limit = limit, empty = empty)
}

# The units of the recipients' parts `part` (1..w, see nn_partition()).
# Each is the positions `pos` of its recipients in `rec` (ascending, so in
# serving order), its rows of `x` (its recipients and the rows of their
# pools' classes, each class ascending, or of their pools when they are
# listed, ascending), its pools `used`, and the `work` sent out: its rows
# of `x`, its recipients, pools, limits (NULL when no donor has one),
# uniforms and masses on those rows. Renumbering keeps the order of the
# rows of a pool, so ties go to the same donor. The rows of the classes are
# found in one pass over all rows, not one per unit (unit_rows()).
nn_units <- function(part, x, rec, rec_pool, dp, limit, u = NULL, mass = NULL) {
  n <- nrow(x)
  np <- length(dp$pool_class)
  limited <- any(limit < .dbl_max)
  pos <- split(seq_along(rec), part)
  used <- lapply(pos, function(p) which(tabulate(rec_pool[p], np) > 0L))
  rows <- if (is.null(dp$pools)) unit_rows(used, dp$class, dp$pool_class) else {
    lapply(seq_along(pos), function(k) {
      take <- logical(n)
      take[rec[pos[[k]]]] <- TRUE
      for (d in dp$pools[used[[k]]]) take[d] <- TRUE
      which(take)
    })
  }
  loc <- integer(n)
  lapply(seq_along(pos), function(k) {
    r <- rows[[k]]
    j <- used[[k]]
    # loc is only read at the rows of this unit, which it has just set
    loc[r] <<- seq_along(r)
    sub <- list(pool_class = dp$pool_class[j])
    if (!is.null(dp$pools)) sub$pools <- lapply(dp$pools[j], function(d) loc[d])
    if (!is.null(dp$class)) {
      sub$class <- dp$class[r]
      sub$pid <- dp$pid[r]
      sub$pat <- dp$pat
      sub$pool_need <- dp$pool_need[j, , drop = FALSE]
    }
    p <- pos[[k]]
    work <- list(x = x[r, , drop = FALSE], rec = loc[rec[p]], rec_pool = match(rec_pool[p], j),
                 dp = sub, limit = if (limited) limit[r], u = if (!is.null(u)) u[, p, drop = FALSE],
                 mass = mass[r])
    list(pos = p, rows = r, used = j, work = work)
  })
}

# The rows of the classes of each unit's pools `used`, class after class,
# each class's rows ascending, from the class of every row and of every
# pool: the rows grouped by class once (class_rows()), then each unit's
# classes taken from the groups. Donors serve only their own class, so the
# order within a class is all that ties see.
unit_rows <- function(used, class, pool_class) {
  g <- class_rows(class, max(class, pool_class))
  size <- diff(g$start)
  lapply(used, function(j) {
    cls <- unique(pool_class[j])
    g$rows[sequence(size[cls], g$start[cls] + 1L)]
  })
}

# A unit runs on one thread: the plan's workers share the machine. Without
# limits nothing changes them, so only the one value that stands for
# unlimited comes back (the search gives Inf, the brute-force path the
# largest double).
nn_unit_match <- function(u, method, p, search, block_size, k, ties, draw, count = NULL) {
  limit <- if (is.null(u$limit)) rep(.dbl_max, nrow(u$x)) else u$limit
  res <- nn_match(u$x, u$rec, u$rec_pool, u$dp, method, p, limit, search = search,
                  block_size = block_size, k = k, ties = ties, draw = draw, u = u$u, count = count,
                  threads = 1L, mass = u$mass)
  if (is.null(u$limit)) res$limit <- res$limit[1L]
  res
}

# The unit (1..w) of each recipient. Under finite limits a class is a
# group that is never cut (pools of different classes share no donor); the
# recipients of unlimited donors may go to any unit. Recipients are lined
# up by class and pool, and the line is cut into runs of about equal cost,
# so the pools of a class, which share donors, mostly travel together. The
# cost of a recipient is the size of its pool (of its class, when the pools
# are not listed).
nn_partition <- function(rec_pool, dp, limit, w) {
  group <- dp$pool_class
  free <- !any(limit < .dbl_max)
  o <- order(group[rec_pool], rec_pool, seq_along(rec_pool), method = "radix")
  size <- if (!is.null(dp$pools)) lengths(dp$pools) else tabulate(dp$class, max(group))[group]
  cost <- as.double(size)[rec_pool[o]]
  out <- integer(length(rec_pool))
  # A piece is a whole class or, without limits, one recipient (whose cost
  # needs no sum).
  if (free) {
    out[o] <- chunk_ids(cost, w)
    return(out)
  }
  g <- group[rec_pool[o]]
  piece <- cumsum(c(TRUE, g[-1L] != g[-length(g)]))
  out[o] <- chunk_ids(rowsum(cost, piece, reorder = FALSE)[, 1L], w)[piece]
  out
}
