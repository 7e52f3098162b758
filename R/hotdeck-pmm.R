# Predictive mean matching: hotdeck_pmm(), the regression of each target
# within its classes (pmm_fit(), pmm_draw_coef()), the design of the
# matching variables (pmm_predictor(), pmm_design()) and the imputation of
# a group of recipients (pmm_group()). The passes over the rows (the
# cross-products, the predictions, the sorts, the draws and the
# one-dimensional donor search on predicted means) are compiled, in
# src/search/pmm.cpp; R solves the small systems and draws the
# coefficients.

# mice's ridge: a small penalty on the cross-products keeps a regression on
# nearly collinear (or, within a small class, too many) predictors solvable.
.pmm_ridge <- 1e-5

# A regression on the matching variables that a group of recipients has
# needs this many donors observed in all of them per coefficient; with
# fewer it would fit noise, and the regression over all donors (a missing
# value taken as its mean) serves instead.
.pmm_rows_per_coef <- 10

#' Predictive mean matching
#'
#' Fills each missing cell of a variable with the observed value of a donor
#' drawn among the `k` rows whose predicted means lie nearest the
#' recipient's own, the predictions coming from a regression of the
#' variable on the matching variables, within each class.
#'
#' Each variable is imputed on its own (the cells of one row may come from
#' different donors). Within each class of `by`, the variable is regressed
#' on the matching variables over the rows where it is observed: a linear
#' regression with an intercept, by least squares with mice's small ridge
#' penalty (1e-5 times the diagonal of the cross-products). Numeric, integer
#' and date columns enter as numbers, logical ones as 0 and 1, factor and
#' text columns as one indicator per level but the first. A recipient that
#' misses some matching variables is predicted from those it has, by the
#' regression over the rows observed in the variable and in all of them,
#' which are then its donors (one regression per such pattern of matching
#' variables, as the nearest-neighbour distance uses the variables that
#' both rows have). Where fewer than 10 such rows per coefficient exist, a
#' regression on them would fit noise, and the regression over all rows
#' observed in the variable serves instead, a missing matching value taken
#' as its mean over the data. There is no iteration over the variables as
#' in mice. A variable is left out of its own matching
#' variables.
#'
#' The targets may be numeric (also integer and dates), logical, factor or
#' text. A logical or two-level target is regressed as 0/1 (the linear
#' probability); a factor of more levels on its level codes, as mice's
#' `pmm` does, which suits ordered factors best. Whatever the type, a
#' recipient receives a value that a donor holds, never a prediction, so
#' integers stay whole and factors keep their levels.
#'
#' Donors are the rows of the recipient's class where the variable is
#' observed. Each recipient takes the `k` donors whose predicted means lie
#' nearest its own predicted mean and draws one of them with equal
#' probability (by weight with `survey_weights`: see Survey weights). Where the `k`-th place falls among donors of the same
#' predicted mean (as with factor or coarse matching variables), the places
#' left are shared by all of them at random, rather than given to the first
#' rows. The search sorts each class's donors by predicted mean once and
#' finds each recipient by binary search, so a call costs about
#' `n log n` for `n` rows. With a finite `donor_limit` the recipients of
#' each variable are served in row order and a donor whose uses run out
#' leaves the search; the limits hold per variable.
#'
#' @section Multiple imputation:
#' With `m > 1` the result is an object of class `"zelbrant_mi"` (see the
#' section of that name in [hotdeck_nn()]). Each imputation draws the
#' regression coefficients of every variable and class from their posterior
#' (the normal linear model with a flat prior, as mice's `.norm.draw()`:
#' sigma^2 from a scaled inverse chi-square, then the coefficients from a
#' normal around the estimates), and predicts the recipients with the drawn
#' coefficients and the donors with the estimates: mice's default "type 1"
#' matching (Rubin 1987; Little 1988). With `bootstrap = TRUE` (the
#' default) each imputation also draws among an approximate Bayesian
#' bootstrap resample of each class's donors (Rubin and Schenker 1986), a
#' donor drawn twice counting twice among the `k` nearest (once under
#' donor limits), as Siddique and Belin (2008) combine the bootstrap with
#' matching. The coefficient draw carries the uncertainty about the
#' regression, the bootstrap that about the donors' spread around it, which
#' type-1 matching alone takes as known: in a MAR simulation of 500 data
#' sets of 500 rows (see the package's benchmarks) the pooled standard
#' errors came out 0.92 to 0.94 times the empirical ones without it, as
#' with mice's pmm, and 0.98 to 1.00 with it, with coverage of 95%
#' intervals 0.94 to 0.95 against mice's 0.92 to 0.94. `bootstrap = FALSE`
#' gives mice's type-1 matching alone. With `m = 1` neither is drawn and
#' the recipients are matched on the estimates, which gives the better
#' single draw. The deviates come from `seed` by inversion, from random
#' number streams per class and imputation, so they depend neither on other
#' classes nor on blocks or workers.
#'
#' @references
#' Siddique, J. and Belin, T. R. (2008). Using an approximate Bayesian
#' bootstrap to multiply impute nonignorable missing data. *Computational
#' Statistics & Data Analysis*, 53(2), 405-415.
#'
#' Rubin, D. B. and Schenker, N. (1986). Multiple imputation for interval
#' estimation from simple random samples with ignorable nonresponse.
#' *Journal of the American Statistical Association*, 81(394), 366-374.
#'
#' Little, R. J. A. (1988). Missing-data adjustments in large surveys.
#' *Journal of Business & Economic Statistics*, 6(3), 287-296.
#'
#' Rubin, D. B. (1987). *Multiple Imputation for Nonresponse in Surveys*.
#' Wiley, New York.
#'
#' van Buuren, S. and Groothuis-Oudshoorn, K. (2011). mice: Multivariate
#' imputation by chained equations in R. *Journal of Statistical Software*,
#' 45(3), 1-67.
#'
#' @section Survey weights:
#' With `survey_weights`, each regression is fitted by weighted least
#' squares (with the same small ridge), and with `m > 1` its coefficients
#' are drawn from the weighted fit's posterior, the residual variance taken
#' from the weighted sum of squares on the count of donors less the number
#' of coefficients. A row of weight 0 never donates: it is left out of the
#' donors and of the regressions (it is still a recipient where it is
#' missing); a target whose class holds no observed row of positive weight
#' keeps its cells, which the warning counts. Which donors are the `k`
#' nearest does not depend on their weights (they count one each, as
#' without weights), but the draw among them goes by weight, as in
#' [hotdeck_nn()]: each of the nearer donors is drawn with
#' probability proportional to its weight, and where the `k`-th place falls
#' among donors of one predicted mean, those donors weigh, as a block, their
#' total weight times the places left over their number, and within the
#' block a donor is drawn in proportion to its weight. Under donor
#' limits only the donors with uses left count; with `m > 1` each
#' imputation bootstraps the donors as without weights, and a donor drawn
#' twice into the resample weighs twice (once under limits). All of this
#' comes from the one uniform per recipient that the draw uses without
#' weights, so that weights all 1 give the donors of no weights. Without
#' `survey_weights` (the default) nothing changes.
#'
#' @inheritSection random-numbers Random numbers
#' @inheritSection hotdeck_nn Missing values
#' @inheritSection hotdeck_nn Data frames, tibbles and data.tables
#' @inheritSection hotdeck_nn Formulas
#' @inheritParams hotdeck_nn
#' @param variables The columns to impute, by name, position or logical mask,
#'   or a formula (see Formulas). By default every column with a missing
#'   value that is not a class column.
#' @param match_on The columns the regressions take as predictors: numeric,
#'   logical, date, factor or text columns. By default every such column
#'   that is not a class column.
#' @param k The number of donors of nearest predicted means to draw from, a
#'   whole number; 5 by default, as in mice.
#' @param donor_limit How many recipients one donor may serve in each
#'   variable: a non-negative whole number or `Inf`, one for all donors or
#'   one per row of `data`.
#' @param bootstrap With `m > 1`: `TRUE` to draw each imputation's donors
#'   from an approximate Bayesian bootstrap resample as well as its
#'   coefficients from their posterior, `FALSE` for the coefficients alone
#'   (mice's type-1 matching). See Multiple imputation.
#' @param threads `NULL`, or the number of threads the donor search may run
#'   on (see [hotdeck_nn()]); the donors do not depend on it.
#' @param seed `NULL`, or a whole number that makes the draws reproducible;
#'   without it a seed is drawn from the session's random numbers and
#'   recorded.
#' @return `data` with the missing cells filled, of the same kind and with
#'   the same names, types and attributes (and the flag columns), and an
#'   `"imputation"` attribute that records each imputed cell and its donor
#'   row (see [imputation()]). With `m > 1`, an object of class
#'   `"zelbrant_mi"`.
#' @family imputation methods
#' @export
#' @examples
#' x <- hotdeck_pmm(airquality, c("Ozone", "Solar.R"), c("Wind", "Temp", "Month"), seed = 1)
#' summary(x$Ozone)
#'
#' # twenty proper imputations, pooled by Rubin's rules
#' mi <- hotdeck_pmm(airquality, c("Ozone", "Solar.R"), c("Wind", "Temp"), m = 20, seed = 1)
#' if (requireNamespace("mice", quietly = TRUE)) {
#'   summary(mice::pool(with(mi, lm(Ozone ~ Wind + Temp))))
#' }
hotdeck_pmm <- function(data, variables = NULL, match_on = NULL, ..., by = NULL, k = 5,
                        donor_limit = Inf, m = 1, bootstrap = TRUE, seed = NULL, flags = FALSE,
                        nan = c("missing", "value"), threads = NULL, survey_weights = NULL) {
  check_dots("hotdeck_pmm", ...)
  # NaN is told apart below, in the passes over the columns
  dset <- dataset_in(data, variables, match_on, by, nan, flags, scan_nan = FALSE)
  data <- dset$data
  nan_value <- dset$state$nan == "value"
  check_data(data)
  n <- nrow(data)
  sw <- survey_weights_in(data, survey_weights)
  by <- if (is.null(dset$by)) integer() else select_columns(dset$by, data, "by")
  check_unique_names(data, by, "by")
  vars <- if (is.null(dset$variables)) {
    cand <- default_columns(data, c(by, sw$column))
    cand[vapply(cand, function(j) anyNA(get_column(data, j)), logical(1))]
  } else select_columns(dset$variables, data, "variables")
  if (is.null(dset$variables) && !length(vars)) vars <- default_columns(data, c(by, sw$column))
  check_not_weight(data, vars, sw$column)
  if (!length(vars)) stop_arg("variables", "at least one column to impute", "an empty selection")
  if (length(intersect(vars, by))) {
    stop_arg("variables", "columns other than the class columns in `by`",
             sprintf("class column \"%s\"", column_names(data)[intersect(vars, by)[1L]]))
  }
  check_unique_names(data, vars, if (is.null(dset$variables)) "data" else "variables")
  ys <- lapply(vars, function(j) pmm_target(get_column(data, j), column_names(data)[j], "variables"))
  match_on <- if (is.null(dset$match_on)) {
    cand <- default_columns(data, c(by, sw$column))
    cand[vapply(cand, function(j) pmm_predictor_ok(get_column(data, j)), logical(1))]
  } else select_columns(dset$match_on, data, "match_on")
  if (!length(match_on)) stop_arg("match_on", "at least one column to predict from", "an empty selection")
  if (length(intersect(match_on, by))) {
    stop_arg("match_on", "columns other than the class columns in `by`",
             sprintf("class column \"%s\"", column_names(data)[intersect(match_on, by)[1L]]))
  }
  check_unique_names(data, match_on, "match_on")
  blocks <- lapply(match_on, function(j) pmm_predictor(get_column(data, j), column_names(data)[j]))
  k <- check_whole(k, "k")
  # one limit for all stays one number: only donor rows are read
  limit <- as_limits(donor_limit, if (length(donor_limit) == 1L) 1L else n, "donor_limit")
  m <- check_m(m, n)
  check_flag(bootstrap, "bootstrap")
  threads <- thread_count(threads)
  seed <- draw_seed(seed)

  names <- column_names(data)
  # no class per row without classes
  class <- if (length(by)) class_ids_nan(data, by, nan_value)
  n_class <- max(1L, class)
  # the class values as the classes see them: NaN as NA unless it is a value
  cols <- lapply(by, function(j) {
    v <- get_column(data, j)
    if (!nan_value && is.double(v) && anyNA(v)) v[is.nan(v)] <- NA
    v
  })
  hashes <- class_hashes(cols, if (length(by)) class)
  keys <- list(posterior = stream_keys(seed, hashes, "posterior", m),
               near = stream_keys(seed, hashes, "near", m),
               bootstrap = stream_keys(seed, hashes, "bootstrap", m))
  # a row's position in its class, the item of its draws (the row itself
  # with one class)
  item <- if (n_class > 1L) class_positions(class)
  rows <- lapply(ys, function(y) .Call(C_pmm_missing$address, y, !nan_value))
  names(blocks) <- names[match_on]
  cols <- lapply(seq_along(vars), function(v) {
    # by position: a column may be named NA
    pmm_variable(blocks[match_on != vars[v]], ys[[v]], rows[[v]], class,
                 n_class, item, keys, v, k, limit, m, bootstrap, length(vars), threads, sw$w)
  })

  settings <- list(match_on = names[match_on], by = if (length(by)) names[by], k = k,
                   donor_limit = donor_limit, bootstrap = if (m > 1L) bootstrap, seed = seed,
                   survey_weights = weights_label(sw, names))
  method <- "predictive mean matching"
  first <- lapply(cols, function(d) d[, 1L])
  rec <- new_record(method, settings, names[vars], rows, first)
  check_filled(rec, if (is.null(sw)) "no donor in the class" else "no donor of positive weight in the class")
  if (m > 1L) return(new_mi(dset, vars, rows, cols, method, settings, "hotdeck_pmm"))
  dataset_out(dset, attach_imputation(fill_missing(data, vars, rows, first), rec), vars)
}

# The donors (rows) of the missing cells `rec` of one target `y` (numbers,
# NA where missing) in each of `m` imputations, as an integer matrix with a
# column per imputation. `blocks` the matching variables (pmm_predictor()),
# `class` and `item` each row's class and its place in it (NULL: the row),
# `keys` the streams, `v` the target's number (the item of its coefficient
# draws, the draw of its donor draws); `w` NULL, or the survey weights: the
# regressions are weighted, and rows of weight 0 are neither donors nor in
# them.
#
# Recipients are grouped by the matching variables they have: each group
# is predicted from those only, by a regression over the rows observed in
# the target and in all of them, which are its donors. A group for which no
# such row exists falls back on the regression over all observed rows with
# a missing matching value taken as its mean.
pmm_variable <- function(blocks, y, rec, class, n_class, item, keys, v, k, limit, m, bootstrap,
                         n_vars, threads = 1L, w = NULL) {
  n <- length(y)
  ok <- if (!is.null(w)) w > 0
  out <- matrix(NA_integer_, length(rec), m)
  if (!length(rec)) return(out)
  if (!any(vapply(blocks, function(b) b$width > 0L && anyNA(b$v), logical(1)))) {
    return(pmm_group(pmm_design(blocks), y, if (!is.null(ok)) which(!is.na(y) & ok), rec, class,
                     n_class, item, keys, v, k, limit, m, 0L, bootstrap, v - 1L, threads, w))
  }
  obs <- which(!is.na(y) & (if (is.null(ok)) TRUE else ok))
  have <- vapply(blocks, function(b) if (b$width) !is.na(b$v) else rep(TRUE, n), logical(n))
  dim(have) <- c(n, length(blocks))
  pat <- pattern_ids(!have[rec, , drop = FALSE])
  width <- 1L + sum(vapply(blocks, `[[`, integer(1), "width"))
  for (q in seq_len(max(pat))) {
    at <- which(pat == q)
    use <- which(have[rec[at[1L]], ])
    donors <- obs[rowSums(!have[obs, use, drop = FALSE]) == 0L]
    few <- length(donors) < .pmm_rows_per_coef * (1L + sum(vapply(blocks[use], `[[`, integer(1), "width")))
    x <- if (!few) pmm_design(blocks[use]) else pmm_design(blocks)
    if (few) donors <- obs
    # draws of group q: the chi-square and normals at draws (q - 1) * width + 0 .. p
    out[at, ] <- pmm_group(x, y, donors, rec[at], class, n_class, item, keys, v, k,
                           limit, m, (q - 1L) * width, bootstrap, (q - 1L) * n_vars + v - 1L, threads, w)
  }
  out
}

# One group of recipients `rec` and its donor rows `donors` (NULL: every
# row observed in `y`) on the design `x`; `off` the first draw of its
# coefficient draws, `boot_item` the item of its bootstrap draws (with
# `bootstrap`). With m > 1 the recipients of each imputation are predicted
# from coefficients drawn from their posterior, the donors always from the
# estimates.
pmm_group <- function(x, y, donors, rec, class, n_class, item, keys, v, k, limit, m, off,
                      bootstrap, boot_item, threads = 1L, w = NULL) {
  if (!is.null(donors)) donors <- as.integer(donors)
  fit <- pmm_fit(x, y, donors, class, n_class, rss = m > 1L, w = w)
  # an array even for a single coefficient, whose dimensions vapply() drops
  draws <- if (m > 1L) {
    array(vapply(seq_len(m), function(j) pmm_draw_coef(fit, keys$posterior, n_class, j, v, off), fit$coef),
          c(dim(fit$coef), m))
  }
  .Call(C_pmm_impute$address, x, y, donors, class, as.integer(n_class), fit$coef, draws, as.integer(rec), item,
        keys$near, if (m > 1L && bootstrap) keys$bootstrap, as.integer(boot_item), as.integer(v - 1L),
        as.integer(k), limit, as.integer(threads), w)
}

# The compiled search: donors `d_pred`, `d_rows` sorted by predicted mean
# within each class, class g holding positions start[g] + 1 .. start[g] +
# len[g]; recipients `pred` of classes `cls` (1..K, each with donors) with
# one uniform `u` each, served in their order; `limit` NULL or the uses of
# each donor; `w` NULL or each donor's survey weight, by which the draw
# among the nearest goes. Returns the donor row of each recipient, NA where
# none is left.
pmm_match <- function(d_pred, d_rows, start, len, pred, cls, u, k, limit = NULL, threads = 1L, w = NULL) {
  .Call(C_pmm_match$address, as.double(d_pred), as.integer(d_rows), as.integer(start),
        as.integer(len), as.double(pred), as.integer(cls) - 1L, as.double(u), as.integer(k),
        if (!is.null(limit)) as.double(limit), as.integer(threads), if (!is.null(w)) as.double(w))
}

# The ridge regression of `y` on the design `x` (pmm_design()) over the
# rows `donors` (NULL: every row observed in `y`) within each class 1..K:
# per class the estimates (`coef`, a K x p matrix), the unscaled covariance
# of the estimates (`v`, a list of p x p matrices), the residual sum of
# squares (with `rss`) and degrees of freedom. A class without rows has
# coefficients 0 (it has no donor either). With survey weights `w` the
# regression is weighted least squares (X'WX, X'Wy and the weighted sum
# of squares), whose posterior draw does not depend on the weights' scale;
# the degrees of freedom stay the donors' count.
pmm_fit <- function(x, y, donors, class, n_class, rss = TRUE, w = NULL) {
  if (!is.null(donors)) donors <- as.integer(donors)
  cp <- .Call(C_pmm_cross$address, x, y, donors, class, as.integer(n_class), w)
  p <- nrow(cp$xty)
  coef <- matrix(0, n_class, p)
  v <- vector("list", n_class)
  df <- numeric(n_class)
  size <- cp$size
  for (g in which(size > 0L)) {
    a <- matrix(cp$xtx[, , g], p, p)
    # mice's penalty, and a unit one on a column that is 0 throughout the
    # class (its coefficient is then 0)
    dg <- diag(a)
    diag(a) <- dg + .pmm_ridge * dg + (dg == 0)
    vg <- chol2inv(chol(a))
    coef[g, ] <- vg %*% cp$xty[, g]
    v[[g]] <- vg
    df[g] <- max(size[g] - p, 1)
  }
  ss <- if (rss) .Call(C_pmm_rss$address, x, y, donors, class, as.integer(n_class), coef, w)
  list(coef = coef, v = v, ss = ss, df = df, size = size)
}

# Coefficients drawn from their posterior for imputation j, per class:
# sigma = sqrt(ss / chi-square(df)), then estimates + sigma * t(chol(v)) z,
# with the deviates by inversion of the class's stream for imputation j,
# item the target's number `v`: draw `off` the chi-square, draws off + 1 ..
# off + p the normals.
pmm_draw_coef <- function(fit, keys, n_class, j, v, off = 0L) {
  p <- ncol(fit$coef)
  coef <- fit$coef
  # uniforms strictly inside (0, 1), where the inverse distributions are finite
  half <- 2^-54
  for (g in which(fit$size > 0L)) {
    u <- stream_uniforms(keys[(j - 1L) * n_class + g, , drop = FALSE], v - 1L, draw = off + 0:p) + half
    sigma <- sqrt(fit$ss[g] / stats::qchisq(u[1L], fit$df[g]))
    z <- stats::qnorm(u[-1L])
    coef[g, ] <- fit$coef[g, ] + sigma * as.vector(crossprod(chol(fit$v[[g]]), z))
  }
  coef
}

# A target as numbers for the regression: numbers (and dates) as they are,
# logical as 0/1, a factor by its level codes, text by the codes of its
# sorted values; NA where missing. Refuses other columns.
pmm_target <- function(v, name, arg) {
  if (is.factor(v)) return(as.double(as.integer(v)))
  if (is.character(v)) return(as.double(match(v, sort(unique(v[!is.na(v)])))))
  if (is.logical(v) || is.numeric(v) || is.numeric(unclass(v)) && !is.list(v)) {
    x <- as.double(unclass(v))
    check_finite(x, v, name, arg)
    return(pmm_scaled(x))
  }
  stop_arg(arg, "numeric, logical, date, factor or text columns", sprintf("column \"%s\", %s", name, describe(v)))
}

# A column of numbers far from 1 scaled by a power of two, which is exact:
# the predicted means only change by a common factor, so the donors stay,
# but the cross products no longer overflow (or vanish). NA and NaN stay as
# they are.
pmm_scaled <- function(x) {
  # -Inf where every value is missing
  big <- suppressWarnings(max(-min(x, na.rm = TRUE), max(x, na.rm = TRUE)))
  if (!is.finite(big) || big == 0 || (big <= 2^400 && big >= 2^-400)) return(x)
  ok <- !is.na(x)
  x[ok] <- x[ok] * 2^-floor(log2(big))
  x
}

pmm_predictor_ok <- function(v) {
  is.factor(v) || is.character(v) || is.logical(v) || is.numeric(v) ||
    (is.atomic(v) && is.numeric(unclass(v)))
}

# A matching variable as a block of the design: `v` its numbers (double)
# or its level codes (integer), NA where missing, `width` its design
# columns (one for numbers, one indicator per level but the first), and
# `fill` the value of a missing cell in each: the column's mean over the
# rows that have it, 0 when none has.
pmm_predictor <- function(v, name) {
  if (is.factor(v) || is.character(v)) {
    lev <- if (is.factor(v)) levels(v) else sort(unique(v[!is.na(v)]))
    code <- match(as.character(v), lev)
    width <- max(0L, length(lev) - 1L)
    fill <- numeric(width)
    if (width && anyNA(code)) {
      ok <- code[!is.na(code)]
      if (length(ok)) fill <- vapply(seq_len(width) + 1L, function(l) mean(as.double(ok == l)), 0)
    }
    return(list(v = code, width = width, fill = fill))
  }
  if (!pmm_predictor_ok(v)) {
    stop_arg("match_on", "numeric, logical, date, factor or text columns",
             sprintf("column \"%s\", %s", name, describe(v)))
  }
  x <- pmm_scaled(as.double(unclass(v)))
  check_finite(x, v, name, "match_on")
  fill <- 0
  if (anyNA(x)) {
    ok <- x[!is.na(x)]
    if (length(ok)) fill <- mean(ok)
  }
  list(v = x, width = 1L, fill = fill)
}

# Refuses an infinite value of column `name` (`x` its numbers, `v` as
# given), found in one compiled pass without a copy.
check_finite <- function(x, v, name, arg) {
  bad <- .Call(C_pmm_infinite$address, x)
  if (bad) stop_arg(arg, "columns of finite values", sprintf("column \"%s\", %s", name, describe_element(v, bad)))
}

# The design of the blocks, as the compiled passes read it: an intercept,
# then the blocks' columns; each read from its block's values, an
# indicator of level l of a factor's codes, a missing value as its fill.
pmm_design <- function(blocks) {
  width <- vapply(blocks, `[[`, integer(1), "width")
  level <- unlist(lapply(blocks, function(b) if (is.integer(b$v)) seq_len(b$width) + 1L else 0L))
  list(cols = lapply(unname(blocks), `[[`, "v"), src = rep.int(seq_along(blocks), width),
       level = as.integer(level), fill = as.double(unlist(lapply(blocks, `[[`, "fill"))))
}
