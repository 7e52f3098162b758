# Variances that include the imputation, through the survey package's
# replicate weights: replicate_imputation() imputes once with the full-
# sample weights and once per replicate with that replicate's weights (or
# shifts the full-sample values by the adjusted jackknife), and the survey
# estimators svymean(), svytotal(), svyquantile(), svyglm() and
# withReplicates() take the result as a design.
#
# The object keeps the replicate design once, with the full-sample imputed
# data, and per replicate only what its imputed cells received: the donor
# row of each cell (re-imputation), its value (the methods that fill from
# values) or one shift per class and replicate (the adjusted jackknife). A replicate's completed data are built when an
# estimator asks for them, one replicate at a time. survey is only
# suggested: its generics get these methods when it is loaded (the
# NAMESPACE registers them then).

# The methods whose per-replicate imputation is known, by name: the
# argument that takes the replicate's weights.
.replicate_methods <- c(hotdeck_random = "survey_weights", hotdeck_nn = "survey_weights",
                        hotdeck_pmm = "survey_weights", hotdeck_alloc = "survey_weights",
                        impute_mean = "survey_weights", hotdeck_seq = "survey_weights")

# The methods that fill cells from values (a mean, a start value) as well
# as from rows: their replicates keep the imputed values themselves.
.value_methods <- c("impute_mean", "hotdeck_seq")

# Whether the method takes a seed.
seeded <- function(fn) "seed" %in% names(formals(match.fun(fn)))


weight_arg <- function(fn) .replicate_methods[[fn]]

# The selections that a replicate can repeat: the draws with replacement,
# which are defined for any weights.
.replicate_selections <- c("srswr", "weighted")

#' Survey variances that include the imputation
#'
#' Imputes the data of a survey replicate design once with the full-sample
#' weights and again in every replicate with that replicate's weights, so
#' that the variance the survey package computes from the replicates takes
#' in the variability of the imputation. The result goes where a design
#' goes: `svymean()`, `svytotal()`, `svyquantile()`, `svyglm()` and
#' `withReplicates()` of the survey package give the full-sample estimate
#' (from the full-sample imputed data) with an imputation-aware variance.
#'
#' The imputation is given as survey users give an estimator to
#' `svyby()` or a statistic to `withReplicates()`: the function and its
#' arguments, which replicate_imputation() calls on the design's data,
#' adding the weights and the seed itself. So the call reads as the plain
#' imputation would, without a wrapper function, and the package knows what
#' each replicate must change: the weights that donors are drawn by and the
#' stream of the draws. The method is [hotdeck_random()] (with
#' `selection = "srswr"`, the default, or `"weighted"`), [hotdeck_nn()],
#' [hotdeck_pmm()], [hotdeck_alloc()], [hotdeck_seq()] or [impute_mean()]
#' (weighted means). Per replicate the object keeps the donor row of each
#' imputed cell, or for [hotdeck_seq()] and [impute_mean()], which fill
#' from values too, the imputed values.
#'
#' @section Re-imputation:
#' With `adjust = "none"` (the default) each replicate is imputed afresh
#' (the bootstrap with re-imputation of Shao and Sitter, and its analogue
#' for every replicate type): the same call on the same data, with the
#' replicate's analysis weights as `survey_weights` where the full sample
#' has its sampling weights. A donor of replicate weight 0 never donates in
#' that replicate; what the other weights change is each method's own (see
#' its section "Survey weights"). For [hotdeck_random()], under
#' `selection = "weighted"` donors are drawn with probability
#' proportional to the replicate weight; under `"srswr"` in proportion to
#' the replicate weight over the full-sample weight (the number of times
#' the unit is in a bootstrap resample; equal among the units a jackknife
#' replicate keeps), which is the plain draw with replacement from the
#' replicate's sample. The full-sample imputation is exactly the call
#' `method(data, ..., seed = seed)` (with `survey_weights` the design's
#' sampling weights, except for [hotdeck_random()] under `"srswr"`); replicate `r` draws with a seed derived from
#' `seed` and `r` through the package's random number streams (see
#' `?"random-numbers"`), so every result is reproducible and the same for
#' any number of threads and under any plan of the future framework. When a
#' plan is set and pays (see [Zelbrant-package]), the replicates are
#' imputed on its workers.
#'
#' A unit drawn k times into a bootstrap resample is one row of weight k
#' in the replicate, and takes one donor where k copies of it would take k
#' independent ones: the imputation's share of the variance is counted up
#' to twice, so bootstrap variances with re-imputation err on the large
#' side (by about a fifth when a quarter of the values are imputed, in
#' `bench/survey.R`), and their intervals cover a little more than they
#' say.
#'
#' A jackknife replicate differs from the full sample by one unit (or
#' PSU), and its variance formula counts on its estimate moving by that
#' much only; random draws made afresh in every replicate move it by a
#' whole imputation's noise each, which the formula adds up over all
#' replicates, so re-imputation in a jackknife design overstates the
#' variance, grossly with many replicates, and comes with a warning for
#' the methods that draw at random ([hotdeck_random()], [hotdeck_pmm()],
#' [hotdeck_nn()] with `k > 1`): use the adjusted jackknife there (or a
#' bootstrap design).
#'
#' A replicate cell whose pool holds no donor of positive replicate weight
#' stays missing there if the row itself has a positive replicate weight
#' (a warning counts them, and survey drops replicates whose estimate is
#' `NA`, with a warning); rows of replicate weight 0 keep their
#' full-sample values, which no estimate of that replicate reads.
#'
#' @section The adjusted jackknife:
#' With `adjust = "rao-shao"` the replicates are not imputed again: in a
#' jackknife design (types `"JK1"` and `"JKn"`) each imputed value of
#' replicate `r` is its full-sample value plus the difference between the
#' respondents' mean in its cell under replicate `r` and their full-sample
#' mean (Rao and Shao 1992), the means weighted as the donors are drawn:
#' by the sampling weights (and the replicate's weights) under
#' `"weighted"`, unweighted over the units the replicate keeps under
#' `"srswr"`. This costs one pass over the respondents instead of an
#' imputation per replicate. It applies to the random hot deck within
#' cells only: a jackknife design, [hotdeck_random()] with `"srswr"` or
#' `"weighted"` and no `donor_limit`, and numeric (double or integer)
#' variables; anything else is an error.
#'
#' @section Estimates:
#' Each estimator is the survey package's own, on the full-sample imputed
#' data for the estimate and on each replicate's completed data with that
#' replicate's weights for the replicate estimates, which `survey::svrVar()`
#' combines with the design's `scale`, `rscales` and `mse`: bootstrap,
#' jackknife, BRR and Fay designs all work as survey makes them.
#' `svymean()`, `svytotal()` and `withReplicates()` return survey's
#' `svrepstat`, `svyglm()` an `svrepglm` fit whose `vcov()` is the
#' imputation-aware one. `svyquantile()` takes its standard errors and
#' intervals from the replicate quantiles (survey's
#' `interval.type = "quantile"`), the only kind that re-imputation
#' carries. The naive variance, which takes the imputed values as observed,
#' comes from the same estimators on `x$design`, the replicate design with
#' the full-sample imputed data.
#'
#' @param design A replicate design of the survey package
#'   (`svrepdesign()`, `as.svrepdesign()`), or a design of `svydesign()`
#'   together with `type`.
#' @param method The imputation function, [hotdeck_random()],
#'   [hotdeck_nn()], [hotdeck_pmm()], [hotdeck_alloc()], [hotdeck_seq()] or
#'   [impute_mean()] (or its name).
#' @param ... For `replicate_imputation()`, the method's arguments, by name
#'   (`variables`, `by`, `selection`, `donors`, ...), except `data` (the
#'   design's), `survey_weights`, `m` and `seed`. For the estimators, further
#'   arguments of survey's estimator of the same name.
#' @param type For a design of `svydesign()`: the replicate type, passed to
#'   `survey::as.svrepdesign()` (`"bootstrap"`, `"JK1"`, `"JKn"`, `"BRR"`,
#'   `"Fay"`, ...). `NULL` for a replicate design. survey draws bootstrap
#'   replicates from the session's random numbers, as when it is called
#'   directly (`set.seed()` reproduces them); `seed` is the imputation's.
#' @param replicate_args Further arguments of `survey::as.svrepdesign()`, as
#'   a list (e.g. `list(replicates = 200)`).
#' @param adjust `"none"` to impute every replicate again, or `"rao-shao"`
#'   for the adjusted jackknife (see its section).
#' @param seed `NULL`, or a whole number that makes every imputation
#'   reproducible.
#' @return An object of class `"zelbrant_svyrep"`, a list with `design`
#'   (the replicate design holding the full-sample imputed data), `adjust`,
#'   `seed` and the per-replicate imputations, for survey's estimators.
#' @references Rao, J. N. K. and Shao, J. (1992). Jackknife variance
#'   estimation with survey data under hot deck imputation. Biometrika 79,
#'   811-822.
#'
#'   Shao, J. and Sitter, R. R. (1996). Bootstrap for imputed survey data.
#'   Journal of the American Statistical Association 91, 1278-1288.
#' @seealso [hotdeck_random()]
#' @export
#' @examples
#' if (requireNamespace("survey", quietly = TRUE)) {
#'   library(survey)
#'   data(api, package = "survey")
#'   api <- apistrat
#'   api$api00[seq(3, nrow(api), by = 4)] <- NA
#'   des <- svydesign(~1, strata = ~stype, weights = ~pw, data = api)
#'   set.seed(1)
#'   boot <- as.svrepdesign(des, type = "bootstrap", replicates = 50)
#'   ri <- replicate_imputation(boot, "hotdeck_random", variables = "api00", by = "stype",
#'                              seed = 1)
#'   svymean(~api00, ri$design)   # naive: imputed values taken as observed
#'   svymean(~api00, ri)          # with the imputation's variance
#' }
replicate_imputation <- function(design, method = hotdeck_random, ..., type = NULL,
                                 replicate_args = list(), adjust = c("none", "rao-shao"),
                                 seed = NULL) {
  need_survey("replicate_imputation")
  design <- replicate_design(design, type, replicate_args)
  fn <- replicate_method(method)
  args <- replicate_args_of(list(...), fn)
  adjust <- check_method(adjust, c("none", "rao-shao"), "adjust")
  seed <- draw_seed(seed)
  if (fn == "hotdeck_random") args$selection <- replicate_selection(args$selection)
  data <- design$variables
  pw <- full_weights(design)
  fun <- match.fun(fn)
  if (adjust == "rao-shao") check_rao_shao(design, fn, args)
  full <- impute_full(fun, fn, data, args, pw, seed)
  rec <- attr(full, "imputation", exact = TRUE)
  cells <- lapply(rec$columns, function(col) list(rows = col$rows, donor = column_codes(col)))
  if (fn %in% .value_methods) {
    for (v in names(cells)) cells[[v]]$value <- get_column(full, match(v, column_names(full)))[cells[[v]]$rows]
  }
  if (adjust == "none" && design$type %in% c("JK1", "JKn") && draws_at_random(fn, args)) {
    warning(paste("Random draws made afresh in every jackknife replicate overstate the variance",
                  "(each replicate carries a whole imputation's noise); use `adjust = \"rao-shao\"`",
                  "or a bootstrap design."), call. = FALSE)
  }
  reps <- if (adjust == "none") {
    reimpute(design, fun, fn, data, args, pw, seed, cells)
  } else {
    check_shifted(data, cells)
    rao_shao_shifts(design, data, rec, args, pw, cells)
  }
  fd <- design
  attr(full, "imputation") <- NULL
  fd$variables <- full
  structure(list(design = fd, adjust = adjust, seed = seed, method = fn, cells = reps,
                 imputation = rec),
            class = "zelbrant_svyrep")
}

need_survey <- function(fn) {
  if (!requireNamespace("survey", quietly = TRUE)) {
    stop(structure(class = c("zelbrant_error", "error", "condition"), list(
      message = sprintf("`%s()` needs the survey package: install.packages(\"survey\").", fn),
      call = NULL)))
  }
}

# A replicate design: the one given, or a design of svydesign() turned into
# one by survey::as.svrepdesign().
replicate_design <- function(design, type, replicate_args) {
  if (!is.list(replicate_args) || is.object(replicate_args)) {
    stop_arg("replicate_args", "a list of arguments of `survey::as.svrepdesign()`", describe(replicate_args))
  }
  if (inherits(design, "svyrep.design")) {
    if (!is.null(type)) stop_arg("type", "NULL for a replicate design", describe(type))
    if (length(replicate_args)) stop_arg("replicate_args", "empty for a replicate design", "a list")
    return(check_replicate_design(design))
  }
  if (!inherits(design, "survey.design")) {
    stop_arg("design", "a survey design (`svrepdesign()`, or `svydesign()` with `type`)", describe(design))
  }
  if (!is.character(type) || length(type) != 1L || is.na(type)) {
    stop_arg("type", "a replicate type of `survey::as.svrepdesign()` for a design of `svydesign()`",
             describe(type))
  }
  check_replicate_design(do.call(survey::as.svrepdesign, c(list(design, type = type), replicate_args)))
}

# What the replicates are read from, as survey makes it: the data, one
# sampling weight per row, the replicate weights (a matrix, or survey's
# compressed form: distinct columns and the index of each row's; a data
# frame from svrepdesign()), the type
# and the variance's constants. A design altered by hand is refused here,
# before any imputation, rather than deep inside one.
check_replicate_design <- function(design) {
  bad <- function(what, got) stop_arg("design", sprintf("a replicate design whose %s", what), got)
  data <- design$variables
  if (!is.data.frame(data)) bad("data (`$variables`) are a data frame", describe(data))
  n <- nrow(data)
  weight_ok <- function(w) is.numeric(w) && !is.object(w) && all(is.finite(w)) && all(w >= 0)
  pw <- design$pweights
  if (is.data.frame(pw) && length(pw) == 1L) pw <- pw[[1L]]
  if (!weight_ok(pw) || length(pw) != n) {
    bad(sprintf("sampling weights (`$pweights`) are %d finite non-negative numbers", n), describe(pw))
  }
  wts <- design$repweights
  compressed <- inherits(wts, "repweights_compressed")
  w <- if (compressed) wts$weights else wts
  ok <- if (is.data.frame(w)) length(w) && all(vapply(w, weight_ok, NA)) else is.matrix(w) && weight_ok(w)
  if (!ok || !ncol(w) || (!compressed && nrow(w) != n)) {
    bad(sprintf("replicate weights (`$repweights`) are columns of finite non-negative numbers, %d rows", n),
        describe(wts))
  }
  if (compressed) {
    i <- wts$index
    if (!is.numeric(i) || length(i) != n || anyNA(i) || any(i < 1 | i > nrow(w) | i != trunc(i))) {
      bad(sprintf("compressed replicate weights index %d rows of their weights", n), describe(i))
    }
  }
  type <- design$type
  if (!is.character(type) || length(type) != 1L || is.na(type)) {
    bad("type (`$type`) is one replicate type", describe(type))
  }
  R <- ncol(w)
  if (!is.numeric(design$scale) || length(design$scale) != 1L || !is.finite(design$scale)) {
    bad("`$scale` is one finite number", describe(design$scale))
  }
  if (!is.numeric(design$rscales) || !length(design$rscales) %in% c(1L, R) || !all(is.finite(design$rscales))) {
    bad(sprintf("`$rscales` are finite numbers, one or one per replicate (%d)", R), describe(design$rscales))
  }
  for (f in c("mse", "combined.weights")) {
    v <- design[[f]]
    if (!is.logical(v) || length(v) != 1L || is.na(v)) bad(sprintf("`$%s` is TRUE or FALSE", f), describe(v))
  }
  design
}

# The name of the imputation method, given as the function or its name.
replicate_method <- function(method) {
  what <- sprintf("an imputation function that takes survey weights: %s",
                  paste0("`", names(.replicate_methods), "`", collapse = ", "))
  if (is.character(method) && length(method) == 1L && method %in% names(.replicate_methods)) return(method)
  if (is.function(method)) {
    for (nm in names(.replicate_methods)) if (identical(method, match.fun(nm))) return(nm)
  }
  stop_arg("method", what, describe(method))
}

# The method's arguments, all named; those that replicate_imputation() sets
# itself are refused.
replicate_args_of <- function(args, fn) {
  nm <- names(args)
  if (length(args) && (is.null(nm) || any(!nzchar(nm)))) {
    stop_arg("...", sprintf("arguments of `%s()` given by name", fn), "an unnamed argument")
  }
  own <- c("data", weight_arg(fn), "m", "seed")
  bad <- intersect(nm, own)
  if (length(bad)) {
    stop_arg(bad[1L], "left out: replicate_imputation() sets it from the design", describe(args[[bad[1L]]]))
  }
  args
}

# The sampling weights of the full sample, and the analysis weights of
# replicate r (the replicate factor times the sampling weight where the
# design keeps them apart).
full_weights <- function(design) {
  pw <- design$pweights
  if (is.data.frame(pw)) pw <- pw[[1L]]
  as.double(pw)
}

replicate_weights <- function(design, r, pw = full_weights(design)) {
  wts <- design$repweights
  w <- if (inherits(wts, "repweights_compressed")) wts$weights[wts$index, r] else wts[, r]
  w <- as.double(w)
  if (!isTRUE(design$combined.weights)) w <- w * pw
  w
}

n_replicates <- function(design) {
  wts <- design$repweights
  if (inherits(wts, "repweights_compressed")) ncol(wts$weights) else ncol(wts)
}

# The seed of each replicate's draws: a stream of its own, derived from the
# user's seed, so that replicate r draws the same wherever it runs.
replicate_seeds <- function(seed, R) {
  if (!R) return(integer())
  as.integer(stream_sample(stream_keys(seed, tag = "replicate"), .Machine$integer.max - 1, item = 0,
                           draw = seq_len(R) - 1L))
}

# The weights a replicate's donors are drawn by: the replicate's analysis
# weights under "weighted"; under "srswr" the replicate factor (replicate
# over full-sample weight), the plain draw from the replicate's sample.
draw_weights <- function(w, pw, selection) {
  if (selection == "weighted") return(w)
  f <- w / pw
  f[pw == 0] <- 0
  f
}

# The selections of the random hot deck that a replicate can repeat.
replicate_selection <- function(selection) {
  selection <- check_method(if (is.null(selection)) .selections else selection, .selections, "selection")
  if (!selection %in% .replicate_selections) {
    stop_arg("selection", "\"srswr\" or \"weighted\" for replicate imputation (draws with replacement)",
             sprintf("\"%s\"", selection))
  }
  selection
}

# Whether the method draws its donors at random (so that fresh draws in
# every jackknife replicate overstate the variance).
draws_at_random <- function(fn, args) {
  fn %in% c("hotdeck_random", "hotdeck_pmm") || fn == "hotdeck_nn" && isTRUE(args$k > 1)
}

# The full-sample imputation: the call as given, with the design's
# sampling weights (for the random hot deck only where it draws by them).
impute_full <- function(fun, fn, data, args, pw, seed) {
  if (seeded(fn)) args[["seed"]] <- seed
  if (fn != "hotdeck_random" || args$selection == "weighted") args[[weight_arg(fn)]] <- pw
  do.call(fun, c(list(data), args))
}

# The donor of every imputed cell in every replicate: per variable an
# integer matrix, a row per cell and a column per replicate. A unit names
# its replicate and seed only: its weights are read from the design when
# it runs, so that no more than one replicate's weights and imputation are
# alive at a time.
reimpute <- function(design, fun, fn, data, args, pw, seed, cells) {
  R <- n_replicates(design)
  seeds <- replicate_seeds(seed, R)
  units <- lapply(seq_len(R), function(r) list(r = r, seed = seeds[r]))
  weights <- design
  weights$variables <- NULL
  # the random hot deck sets its classes and pools up once for all
  setup <- if (fn == "hotdeck_random") random_replicate_setup(data, args)
  # an estimate of the work, by the first replicate's time
  t0 <- proc.time()[["elapsed"]]
  one <- replicate_unit(units[[1L]], fn, data, args, pw, cells, weights, setup)
  took <- proc.time()[["elapsed"]] - t0
  rest <- if (R > 1L) {
    bytes <- as.double(utils::object.size(data)) + as.double(utils::object.size(weights))
    if (plan_pays(took * (R - 1), bytes * n_workers())) {
      run_units(units[-1L], replicate_unit, fn = fn, data = data, args = args, pw = pw, cells = cells,
                design = weights, setup = setup)
    } else {
      lapply(units[-1L], replicate_unit, fn = fn, data = data, args = args, pw = pw, cells = cells,
             design = weights, setup = setup)
    }
  }
  out <- c(list(one), rest)
  left <- vapply(out, `[[`, 0, "left")
  if (sum(left) > 0) {
    warning(sprintf(paste("%.0f imputed cells of positive replicate weight found no donor in %s;",
                          "they stay missing there."), sum(left), plural(sum(left > 0), "replicate")),
            call. = FALSE)
  }
  if (fn %in% .value_methods) {
    return(stats::setNames(lapply(seq_along(cells), function(k) {
      list(rows = cells[[k]]$rows, value = lapply(out, function(o) o$value[[k]]))
    }), names(cells)))
  }
  donors <- lapply(seq_along(cells), function(k) {
    d <- vapply(out, function(o) o$donor[[k]], integer(length(cells[[k]]$rows)))
    matrix(d, ncol = R)
  })
  mapply(function(cell, d) list(rows = cell$rows, donor = d), cells, donors, SIMPLIFY = FALSE)
}

# One replicate's imputation: the donor of each imputed cell (its value,
# for the methods that fill from values), the full-sample one where the row
# has replicate weight 0 and got none, and the count of cells of positive
# weight left without one.
replicate_unit <- function(unit, fn, data, args, pw, cells, design, setup = NULL) {
  w <- replicate_weights(design, unit$r, pw)
  drawn <- if (!is.null(setup)) {
    random_replicate_draws(setup, draw_weights(w, pw, args$selection), unit$seed)
  } else {
    if (seeded(fn)) args[["seed"]] <- unit$seed
    args[[weight_arg(fn)]] <- w
    res <- withCallingHandlers(do.call(match.fun(fn), c(list(data), args)),
                               warning = function(w) invokeRestart("muffleWarning"))
    if (fn %in% .value_methods) {
      names <- column_names(res)
      lapply(stats::setNames(nm = names(cells)), function(v) get_column(res, match(v, names))[cells[[v]]$rows])
    } else lapply(attr(res, "imputation", exact = TRUE)$columns, column_codes)
  }
  part <- if (fn %in% .value_methods) "value" else "donor"
  left <- 0
  got <- lapply(names(cells), function(v) {
    d <- drawn[[v]]
    na <- which(is.na(d))
    if (length(na)) {
      zero <- w[cells[[v]]$rows[na]] == 0
      d[na[zero]] <- cells[[v]][[part]][na[zero]]
      left <<- left + sum(!zero)
    }
    d
  })
  stats::setNames(list(got, left), c(part, "left"))
}

# ---- the adjusted jackknife (Rao and Shao 1992) ---------------------------

check_rao_shao <- function(design, fn, args) {
  if (fn != "hotdeck_random") {
    stop_arg("adjust", "\"none\" unless the method is `hotdeck_random()`", sprintf("\"rao-shao\" for `%s()`", fn))
  }
  if (!design$type %in% c("JK1", "JKn")) {
    stop_arg("adjust", "\"none\" unless the design is a jackknife (type \"JK1\" or \"JKn\")",
             sprintf("\"rao-shao\" for a design of type \"%s\"", design$type))
  }
  if (!is.null(args$donor_limit) && any(args$donor_limit < Inf)) {
    stop_arg("adjust", "\"none\" with a finite `donor_limit` (the adjustment assumes draws with replacement)",
             "\"rao-shao\"")
  }
}

# The shift of every imputed cell in each replicate: per variable the cell
# of each imputed row and a cells x replicates matrix of the respondents'
# mean in the replicate less their full-sample mean, weighted as donors
# are drawn. One replicate at a time: a jackknife has as many replicates as
# PSUs.
rao_shao_shifts <- function(design, data, rec, args, pw, cells) {
  names <- column_names(data)
  by <- rec$settings$by
  class <- if (length(by)) class_ids(data, match(by, names)) else rep(1L, nrow(data))
  K <- max(class)
  R <- n_replicates(design)
  sel <- args$selection
  w0 <- if (sel == "weighted") pw else rep(1, nrow(data))
  ys <- lapply(names(cells), function(v) as.double(get_column(data, match(v, names))))
  resp <- lapply(cells, function(cell) setdiff(seq_len(nrow(data)), cell$rows))
  means <- function(w) {
    lapply(seq_along(cells), function(k) {
      i <- resp[[k]]
      class_sums(w[i] * ys[[k]][i], class[i], K) / class_sums(w[i], class[i], K)
    })
  }
  base <- means(w0)
  shift <- lapply(cells, function(cell) matrix(0, K, R))
  for (r in seq_len(R)) {
    m <- means(draw_weights(replicate_weights(design, r, pw), pw, sel))
    for (k in seq_along(cells)) shift[[k]][, r] <- m[[k]] - base[[k]]
  }
  out <- lapply(seq_along(cells), function(k) {
    list(rows = cells[[k]]$rows, class = class[cells[[k]]$rows], shift = shift[[k]])
  })
  names(out) <- names(cells)
  out
}

# The sums of `x` in classes 1 .. K (0 for a class without rows).
class_sums <- function(x, class, K) {
  s <- numeric(K)
  if (!length(x)) return(s)
  r <- rowsum(x, class, reorder = TRUE)
  s[as.integer(rownames(r))] <- r[, 1L]
  s
}

# The numeric variables that the adjustment shifts.
check_shifted <- function(data, cells) {
  names <- column_names(data)
  for (v in names(cells)) {
    y <- get_column(data, match(v, names))
    if (!is_numeric_column(y, logical_ok = FALSE)) {
      stop_arg("adjust", "\"none\" for a variable that is not numeric (the adjustment shifts values)",
               sprintf("\"rao-shao\" with column \"%s\", %s", v, describe(y)))
    }
  }
}

# ---- the replicates' completed data and designs ---------------------------

# The data of replicate r: the full-sample imputed data with each imputed
# cell replaced by what it received in that replicate.
replicate_data <- function(x, r) {
  d <- x$design$variables
  names <- column_names(d)
  for (v in names(x$cells)) {
    cell <- x$cells[[v]]
    if (!length(cell$rows)) next
    j <- match(v, names)
    col <- get_column(d, j)
    if (!is.null(cell$value)) {
      col[cell$rows] <- cell$value[[r]]
    } else if (x$adjust == "none") {
      col[cell$rows] <- col[cell$donor[, r]]
    } else {
      col <- as.double(col)
      col[cell$rows] <- col[cell$rows] + cell$shift[cell$class, r]
    }
    d[[j]] <- col
  }
  d
}

# A design of replicate r alone: its completed data, its weights as the
# only replicate, for an estimator's replicate estimate.
replicate_alone <- function(x, r) {
  d <- x$design
  w <- replicate_weights(d, r)
  d$variables <- replicate_data(x, r)
  d$repweights <- matrix(w, ncol = 1L)
  d$combined.weights <- TRUE
  d$rscales <- 1
  d$mse <- FALSE
  d$selfrep <- NULL
  d
}

# The replicate estimates of an estimator: a replicates x coefficients
# matrix (`p` of them), row r from `one(design of replicate r alone)`; NA
# where the replicate's data leave the estimate undefined (survey then
# drops the replicate with a warning).
replicate_estimates <- function(x, one, p) {
  R <- n_replicates(x$design)
  est <- lapply(seq_len(R), function(r) {
    tryCatch(as.vector(one(replicate_alone(x, r))), error = function(e) {
      if (!grepl("All replicates contained NAs", conditionMessage(e), fixed = TRUE)) stop(e)
      rep(NA_real_, p)
    })
  })
  do.call(rbind, est)
}

# The variance of the replicate estimates `thetas` about the estimate `coef`
# as survey computes it for the design.
replicate_variance <- function(x, thetas, coef) {
  d <- x$design
  colnames(thetas) <- names(coef)
  survey::svrVar(if (ncol(thetas) == 1L) thetas[, 1L] else thetas, d$scale, d$rscales,
                 mse = d$mse, coef = coef)
}

check_svyrep <- function(x, arg = "design") {
  if (!inherits(x, "zelbrant_svyrep") || !is.list(x) || !inherits(x$design, "svyrep.design")) {
    stop_arg(arg, "the result of `replicate_imputation()`", describe(x))
  }
  invisible(x)
}

# svymean() and svytotal(): survey's estimate on the full-sample data with
# the variance of the replicates.
replicate_stat <- function(fun, x, design, args, return.replicates) {
  check_svyrep(design)
  est <- do.call(fun, c(list(x, design$design), args))
  thetas <- replicate_estimates(design, function(d) {
    do.call(fun, c(list(x, d), args, list(return.replicates = TRUE)))$replicates
  }, length(stats::coef(est)))
  v <- replicate_variance(design, thetas, stats::coef(est))
  attr(est, "var") <- v
  if (return.replicates) {
    attr(thetas, "scale") <- design$design$scale
    attr(thetas, "rscales") <- design$design$rscales
    attr(thetas, "mse") <- design$design$mse
    inner <- est
    class(inner) <- NULL
    est <- structure(stats::setNames(list(inner, thetas), c(attr(inner, "statistic"), "replicates")),
                     class = "svrepstat")
  }
  est
}

#' @rdname replicate_imputation
#' @param x A formula, as for the survey estimators.
#' @param na.rm,return.replicates As for the survey estimators.
#' @exportS3Method survey::svymean
svymean.zelbrant_svyrep <- function(x, design, na.rm = FALSE, ..., return.replicates = FALSE) {
  replicate_stat(survey::svymean, x, design, list(na.rm = na.rm, ...), return.replicates)
}

#' @rdname replicate_imputation
#' @exportS3Method survey::svytotal
svytotal.zelbrant_svyrep <- function(x, design, na.rm = FALSE, ..., return.replicates = FALSE) {
  replicate_stat(survey::svytotal, x, design, list(na.rm = na.rm, ...), return.replicates)
}

#' @rdname replicate_imputation
#' @param quantiles,alpha The quantiles and the level of their intervals,
#'   as for `survey::svyquantile()`.
#' @exportS3Method survey::svyquantile
svyquantile.zelbrant_svyrep <- function(x, design, quantiles, alpha = 0.05, na.rm = FALSE, ...) {
  check_svyrep(design)
  args <- list(quantiles = quantiles, alpha = alpha, na.rm = na.rm, ...)
  args$interval.type <- "quantile"
  est <- do.call(survey::svyquantile, c(list(x, design$design), args))
  q <- unlist(lapply(est, function(e) e[, 1L]))
  df <- if (is.null(args$df)) survey::degf(design$design) else args$df
  args$df <- Inf
  args$return.replicates <- TRUE
  thetas <- replicate_estimates(design, function(d) do.call(survey::svyquantile, c(list(x, d), args))$replicates,
                                length(q))
  v <- replicate_variance(design, thetas, q)
  se <- sqrt(if (is.matrix(v)) diag(v) else v)
  crit <- if (is.finite(df)) stats::qt(1 - alpha / 2, df) else stats::qnorm(1 - alpha / 2)
  at <- 0L
  for (i in seq_along(est)) {
    k <- nrow(est[[i]])
    s <- se[at + seq_len(k)]
    at <- at + k
    if (ncol(est[[i]]) < 4L) next
    est[[i]][, 2L] <- est[[i]][, 1L] - crit * s
    est[[i]][, 3L] <- est[[i]][, 1L] + crit * s
    est[[i]][, 4L] <- s
  }
  est
}

#' @rdname replicate_imputation
#' @param formula A model formula, as for `survey::svyglm()`.
#' @exportS3Method survey::svyglm
svyglm.zelbrant_svyrep <- function(formula, design, ..., return.replicates = FALSE) {
  check_svyrep(design)
  fit <- survey::svyglm(formula, design$design, ...)
  thetas <- replicate_estimates(design, function(d) {
    survey::svyglm(formula, d, ..., return.replicates = TRUE)$replicates
  }, length(stats::coef(fit)))
  v <- replicate_variance(design, thetas, stats::coef(fit))
  fit$cov.unscaled <- v
  if (return.replicates) fit$replicates <- thetas
  fit
}

#' @rdname replicate_imputation
#' @param theta As for `survey::withReplicates()`: a function of the
#'   weights and the data, or an expression in the data's columns and
#'   `.weights`; called on the full-sample data and on each replicate's
#'   completed data with that replicate's weights.
#' @exportS3Method survey::withReplicates
withReplicates.zelbrant_svyrep <- function(design, theta, ..., return.replicates = FALSE) {
  check_svyrep(design)
  d <- design$design
  env <- parent.frame()
  stat <- if (is.function(theta)) {
    function(w, data) theta(w, data, ...)
  } else {
    function(w, data) eval(theta, c(as.list(data), list(.weights = w)), env)
  }
  est <- stat(full_weights(d), d$variables)
  thetas <- replicate_estimates(design, function(one) stat(as.vector(one$repweights), one$variables),
                                length(est))
  v <- replicate_variance(design, thetas, if (is.null(names(est))) stats::setNames(est, NULL) else est)
  attr(est, "var") <- v
  attr(est, "statistic") <- "theta"
  est <- if (return.replicates) list(theta = est, replicates = thetas) else est
  class(est) <- "svrepstat"
  est
}

#' @export
print.zelbrant_svyrep <- function(x, ...) {
  d <- x$design
  cat(sprintf("<replicate imputation: %s, %s>\n", x$method,
              if (x$adjust == "none") "re-imputed in every replicate" else "adjusted jackknife (Rao-Shao)"))
  cat(sprintf("  %s replicates of type \"%s\", %s; seed = %d\n", format(n_replicates(d)), d$type,
              plural(nrow(d$variables), "row"), x$seed))
  n <- vapply(x$cells, function(cell) length(cell$rows), 0L)
  cat(sprintf("  imputed cells: %s\n", paste(sprintf("%s %d", names(n), n), collapse = ", ")))
  invisible(x)
}
