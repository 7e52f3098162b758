# Hostile input for every exported function of the installed package.
#
# Usage, from the package root, against the installed package:
#   Rscript tools/hostile.R
# Exits with status 1 when any call went wrong, printing the first case of
# each distinct problem. .ci/run runs it plainly and under the memory checks
# (tools/sanitize.sh, tools/valgrind.sh), each with a call count of its own.
#
# Calls are built from the valid calls of the help-page examples, mutated one
# to three arguments at a time (a value from a catalogue of adversarial
# objects, or a small twist of the valid value: an NA in one cell, a fractional
# index, one element too many), so that most calls get past the first check
# and reach the deeper ones. Each call is checked: it returns a well-formed
# value (the data-set imputers: same kind of object, names and column types,
# no observed cell changed) or signals an error from the package's own checks
# (R's own only for a missing argument or a refused allocation), never from
# native code; no argument changes; no warning storm; with .C's bounds check
# on, no write past an argument. Calls run in forked children under a
# watchdog, so that a crash or a hang is reported with the case that caused
# it instead of ending the run. The inputs that once went wrong are kept as a
# table of cases in tests/testthat/test-hostile.R.
#
# Environment:
#   ZELBRANT_HOSTILE_N      calls per exported function (default 2000)
#   ZELBRANT_HOSTILE_JOBS   forked children at a time (default 2)
#   ZELBRANT_HOSTILE_FORK   0 to make the calls in this process
#   ZELBRANT_HOSTILE_HUGE   1 to add objects of 2^36 unmaterialised cells to
#                           the catalogue (default 0)
#   ZELBRANT_HOSTILE_STALL  seconds without progress that count as a hang
#                           (default 120 times ZELBRANT_TIME_SCALE)
#   ZELBRANT_TIME_SCALE     how many times slower the run is than a plain one,
#                           set by the memory checks (default 1)
#   ZELBRANT_HOSTILE_REPORT a file that receives the figures of the run

hostile_env_int <- function(var, default) {
  v <- suppressWarnings(as.integer(Sys.getenv(var, "")))
  if (is.na(v) || v < 0L) default else v
}

# ---- Catalogue of adversarial values --------------------------------------

hostile_catalogue <- function(huge = FALSE) {
  df <- data.frame(a = c(1.5, NA, 3, -4), b = c(NA, 2L, 3L, NA),
                   f = factor(c("u", NA, "v", "u")), s = c("p", "q", NA, "r"))
  with_list <- df
  with_list$l <- list(1, "a", NULL, 1:3)
  with_mat <- df[1:2]
  with_mat$m <- I(matrix(c(1, NA, 3, 4, 5, NA, 7, 8), 4))
  dup_names <- df
  names(dup_names) <- c("a", "a", "", NA)
  vals <- list(
    NULL = NULL, lgl0 = logical(), int0 = integer(), dbl0 = double(), chr0 = character(),
    list0 = list(), na = NA, na_int = NA_integer_, na_real = NA_real_, na_chr = NA_character_,
    nan = NaN, inf = Inf, ninf = -Inf, zero = 0, negzero = -0, neg = -1, half = 0.5, frac = 1.5,
    one = 1L, two = 2, int_max = .Machine$integer.max, int_over = 2^31, int_min = -2^31,
    dbl_max = .Machine$double.xmax, tiny = 5e-324, huge_num = 1e300, true = TRUE, false = FALSE,
    lgl_na = c(TRUE, NA), empty_str = "", str = "a", strs = c("a", "b"), num_str = "1",
    letters = letters, cplx = 1i, raw = as.raw(1:3), seq = 1:3, seq_na = c(1, NA, 3),
    nonfinite = c(NaN, Inf, -Inf, NA), fracs = c(0.5, 2.7), negs = c(-1, -2),
    overflow_sum = rep(2^30, 3), long = seq_len(1e4), big_int = c(1L, .Machine$integer.max),
    fun = function(x) x, builtin = sum, sym = quote(x), lang = quote(f(x)),
    expr = expression(1), env = new.env(), formula = y ~ x,
    factor = factor(c("a", "b", NA)), date = as.Date("2020-01-01") + 0:2,
    time = as.POSIXct("2020-01-01", tz = "UTC"), classed = structure(1:3, class = "foo"),
    record = structure(list(), class = "zelbrant_imputation"),
    mat = matrix(1:6, 2), mat_dbl = matrix(c(1, NA, NaN, Inf, -Inf, 2), 2),
    mat_0r = matrix(numeric(), 0, 3), mat_0c = matrix(numeric(), 3, 0), mat_00 = matrix(numeric(), 0, 0),
    mat_na = matrix(NA_real_, 3, 3), mat_chr = matrix(letters[1:4], 2),
    mat_lgl = matrix(c(TRUE, NA, FALSE, TRUE), 2), mat_cplx = matrix(1i, 2, 2),
    mat_list = matrix(list(1, "a", NULL, 2), 2), mat_1x1 = matrix(NA_real_),
    mat_named = matrix(c(1, NA, 3, 4), 2, dimnames = list(c("r1", "r2"), c("a", "b"))),
    array3 = array(c(1, NA), c(2, 2, 2)), mat_tall = matrix(c(NA, seq_len(2e4 - 1)), 1e4),
    df = df, df_0r = df[0, ], df_0c = df[, 0], df_list = with_list, df_matcol = with_mat,
    df_dup = dup_names, df_na = data.frame(a = c(NA_real_, NA), b = c(NA_real_, NA)),
    df_chr = data.frame(s = c("x", NA), t = c(NA, "y")),
    df_fac = data.frame(f = factor(c("a", NA, "b")), g = factor(c(NA, "b", "b"))),
    df_nan = data.frame(a = c(NaN, 1, Inf), b = c(-Inf, NA, 2)),
    df_classed = structure(df, class = c("tbl_df", "tbl", "data.frame")),
    list = list(1, "a", NULL), named_list = list(a = 1, b = NA)
  )
  if (huge) vals <- c(vals, huge_objects())
  vals
}


# ---- Mutations --------------------------------------------------------------

pick <- function(x) x[[sample.int(length(x), 1L)]]

# A small twist of a valid value that keeps most of its structure.
perturb <- function(v, catalogue) {
  if (length(v) > 1e6) return(pick(catalogue))
  tryCatch(perturb1(v, catalogue), error = function(e) pick(catalogue))
}

perturb1 <- function(v, catalogue) {
  if (is.data.frame(v)) return(perturb_frame(v, catalogue))
  if (is.matrix(v) && is.atomic(v)) return(perturb_matrix(v, catalogue))
  if (is.factor(v)) {
    return(pick(list(
      function() { v[sample.int(length(v) + 1L, 1L)] <- NA; v },
      function() as.character(v),
      function() factor(v, levels = rev(levels(v))),
      function() droplevels(v[0]),
      function() unclass(v)
    ))())
  }
  if (is.list(v)) {
    return(pick(list(
      function() v[-sample.int(max(length(v), 1L), 1L)],
      function() c(v, list(pick(catalogue))),
      function() { if (length(v)) v[[sample.int(length(v), 1L)]] <- pick(catalogue); v },
      function() { if (length(v)) v[sample.int(length(v), 1L)] <- list(NULL); v },
      function() unlist(v)
    ))())
  }
  if (is.character(v)) {
    return(pick(list(
      function() c(v, "no_such_name"),
      function() { v[sample.int(length(v) + 1L, 1L)] <- NA; v },
      function() { v[sample.int(length(v) + 1L, 1L)] <- ""; v },
      function() rep(v, 2L),
      function() toupper(v),
      function() v[0]
    ))())
  }
  if (is.logical(v) || is.numeric(v)) {
    n <- length(v)
    at <- sample.int(n + 1L, 1L)
    return(pick(list(
      function() { v[at] <- pick(list(NA, NaN, Inf, -Inf)); v },
      function() v + 0.5,
      function() -v,
      function() v * 1e10,
      function() { v[at] <- pick(list(2^31, .Machine$integer.max, -2^31, 1e300)); v },
      function() c(v, v[1L]),
      function() v[-at],
      function() v[0],
      function() rev(v),
      function() as.character(v),
      function() as.integer(v),
      function() as.double(v),
      function() as.logical(v),
      function() as.list(v),
      function() { v[at] <- 0; v }
    ))())
  }
  pick(catalogue)
}

perturb_frame <- function(d, catalogue) {
  n <- nrow(d)
  k <- ncol(d)
  if (k == 0L) return(pick(catalogue))
  j <- sample.int(k, 1L)
  i <- if (n) sample.int(n, 1L) else 1L
  pick(list(
    function() { if (n) d[i, j] <- NA; d },
    function() { d[[j]] <- rep(NA, n); d },
    function() { if (is.numeric(d[[j]]) && n) d[[j]][i] <- pick(list(NaN, Inf, -Inf, 1e308)); d },
    function() { d[[j]] <- as.list(d[[j]]); d },
    function() { d[[j]] <- as.character(d[[j]]); d },
    function() { d[[j]] <- factor(d[[j]]); d },
    function() { if (is.numeric(d[[j]])) d[[j]] <- if (is.integer(d[[j]])) as.double(d[[j]]) else as.integer(round(pmin(pmax(d[[j]], -1e9), 1e9))); d },
    function() { d[[j]] <- I(matrix(d[[j]], n, 2L)); d },
    function() d[0L, , drop = FALSE],
    function() d[min(n, 1L), , drop = FALSE],
    function() d[, -j, drop = FALSE],
    function() d[, 0L, drop = FALSE],
    function() d[sample.int(n, n, replace = TRUE), , drop = FALSE],
    function() d[, sample.int(k), drop = FALSE],
    function() { names(d)[j] <- names(d)[1L + (j %% k)]; d },
    function() { names(d)[j] <- NA; d },
    function() { d[[j]] <- rep(pick(list(0, -1, 1e10, NaN)), n); d },
    function() as.matrix(d),
    function() { attr(d, "extra") <- "kept?"; d },
    function() unclass(d)
  ))()
}

perturb_matrix <- function(m, catalogue) {
  n <- length(m)
  at <- if (n) sample.int(n, 1L) else 1L
  pick(list(
    function() { if (n) m[at] <- NA; m },
    function() { if (n && is.double(m)) m[at] <- pick(list(NaN, Inf, -Inf)); m },
    function() { if (n) m[, sample.int(ncol(m), 1L)] <- NA; m },
    function() m[0L, , drop = FALSE],
    function() m[, 0L, drop = FALSE],
    function() m[min(nrow(m), 1L), , drop = FALSE],
    function() t(m),
    function() { storage.mode(m) <- pick(list("integer", "double", "logical", "character")); m },
    function() { dim(m) <- NULL; m },
    function() array(m, c(dim(m), 1L)),
    function() { dimnames(m) <- NULL; m },
    function() { if (ncol(m)) colnames(m) <- rep("dup", ncol(m)); m },
    function() cbind(m, m),
    function() rbind(m, NA),
    function() as.data.frame(m),
    function() m * 1e300
  ))()
}

# Arguments of one call: a recorded valid call or, failing that, defaults,
# with `k` arguments replaced or twisted.
hostile_case <- function(f, corpus, catalogue) {
  fmls <- formals(f)
  slots <- setdiff(names(fmls), "...")
  args <- if (length(corpus)) pick(corpus) else list()
  if (!length(corpus)) {
    # No valid call known: fill every argument without a default.
    for (a in slots) if (identical(fmls[[a]], quote(expr = ))) args[a] <- list(pick(catalogue))
  }
  k <- sample(0:3, 1L, prob = c(0.05, 0.5, 0.3, 0.15))
  what <- character()
  for (step in seq_len(k)) {
    if (!length(slots)) break
    a <- sample(slots, 1L)
    pos <- which(names(args) == a)
    cur <- if (length(pos)) args[[pos[1L]]] else NULL
    r <- stats::runif(1L)
    if (r < 0.1 && length(pos)) {
      # Leave the argument out: its default, or "missing".
      args <- args[-pos[1L]]
      what <- c(what, sprintf("%s dropped", a))
      next
    }
    if (r < 0.55 && length(pos)) {
      new <- perturb(cur, catalogue)
      what <- c(what, sprintf("%s twisted", a))
    } else {
      i <- sample.int(length(catalogue), 1L)
      new <- catalogue[[i]]
      what <- c(what, sprintf("%s = <%s>", a, names(catalogue)[i]))
    }
    if (length(pos)) args[pos[1L]] <- list(new) else args[a] <- list(new)
  }
  list(args = args, what = paste(what, collapse = ", "))
}

# ---- Checking one call --------------------------------------------------------

# Why `x` is not a well-formed R object, or NULL.
malformed <- function(x, depth = 0L) {
  if (depth > 4L) return(NULL)
  d <- attr(x, "dim")
  if (!is.null(d)) {
    if (!is.integer(d) || anyNA(d) || any(d < 0L) || prod(as.double(d)) != length(x)) return("dim does not match the length")
    dn <- attr(x, "dimnames")
    if (!is.null(dn) && (length(dn) != length(d) || any(lengths(dn) != 0L & lengths(dn) != d))) return("dimnames do not match dim")
  }
  if (is.factor(x)) {
    codes <- unclass(x)
    attributes(codes) <- NULL
    if (!is.integer(codes) || any(!is.na(codes) & (codes < 1L | codes > nlevels(x)))) return("factor codes outside the levels")
  }
  if (is.data.frame(x)) {
    n <- .row_names_info(x, 2L)
    if (any(vapply(x, NROW, 1) != n)) return("data frame columns of unequal lengths")
    if (length(names(x)) != length(x)) return("data frame without a name per column")
  }
  if (is.list(x)) {
    for (el in x) {
      r <- malformed(el, depth + 1L)
      if (!is.null(r)) return(r)
    }
  }
  NULL
}

# The promise of the data-set imputers: the same kind of object back, same
# names and column types, and no observed cell changed. Flag columns, when
# asked for, come after the data's own.
broken_contract <- function(data, res, flags = FALSE) {
  if (!(is.data.frame(data) || is.matrix(data))) return(NULL)
  if (flags && is.data.frame(res) && length(res) > length(data)) res <- res[seq_along(data)]
  # multiple imputations: every completed data set keeps the promise
  if (inherits(res, "zelbrant_mi")) {
    for (one in Zelbrant::complete_mi(res, "all")) {
      bad <- broken_contract(data, one, flags)
      if (!is.null(bad)) return(paste("an imputation of several:", bad))
    }
    return(NULL)
  }
  if (!identical(class(res), class(data))) return("result class differs from the data's")
  if (!identical(dim(res), dim(data))) return("result dimensions differ from the data's")
  if (!identical(dimnames(res), dimnames(data)) && !(is.data.frame(data) && identical(names(res), names(data))))
    return("result names differ from the data's")
  cols <- if (is.data.frame(data)) seq_along(data) else seq_len(ncol(data))
  col <- function(x, j) if (is.data.frame(x)) x[[j]] else x[, j]
  for (j in cols) {
    a <- col(data, j)
    b <- col(res, j)
    if (!identical(typeof(a), typeof(b)) || !identical(class(a), class(b)) || !identical(levels(a), levels(b)))
      return(sprintf("column %d changed type or class", j))
    seen <- !is.na(a)
    if (is.atomic(a) && !identical(a[seen], b[seen])) return(sprintf("observed cells of column %d changed", j))
  }
  NULL
}

tolerated_errors <- "is missing, with no default|^cannot allocate vector of size"

# Runs one call and returns NULL or a description of what went wrong, with
# the outcome in attribute "outcome" ("value" or the error message).
check_call <- function(f, args, imputer = FALSE) {
  before <- lapply(args, snapshot)
  warns <- character()
  t0 <- proc.time()[[3L]]
  out <- withCallingHandlers(
    tryCatch(list(value = do.call(f, args, quote = TRUE)), error = function(e) list(error = e)),
    warning = function(w) {
      warns <<- c(warns, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  took <- proc.time()[[3L]] - t0
  problems <- character()
  changed <- which(!mapply(same_as_snapshot, before, args))
  if (length(changed)) {
    problems <- c(problems, sprintf("argument %s changed", paste(names(args)[changed] %||% changed, collapse = ", ")))
  }
  if (length(warns) > 10L) problems <- c(problems, sprintf("%d warnings", length(warns)))
  if (!is.null(out$error)) {
    e <- out$error
    msg <- conditionMessage(e)
    outcome <- msg
    call <- conditionCall(e)
    if (!nzchar(msg)) problems <- c(problems, "error without a message")
    if (is.call(call) && is.name(call[[1L]]) && as.character(call[[1L]]) %in% c(".C", ".Call")) {
      problems <- c(problems, sprintf("error raised in native code: %s", msg))
    }
    if (grepl("over-run|under-run", msg)) problems <- c(problems, sprintf("out-of-bounds write: %s", msg))
    # Bad input must meet the package's own checks; R's errors for a missing
    # argument or a refused allocation are clear enough on their own.
    if (!inherits(e, "zelbrant_error") && !grepl(tolerated_errors, msg)) {
      problems <- c(problems, sprintf("error not raised by the package's checks: %s", msg))
    }
  } else {
    outcome <- "value"
    bad <- tryCatch(malformed(out$value), error = function(e) conditionMessage(e))
    if (!is.null(bad)) problems <- c(problems, sprintf("malformed result: %s", bad))
    if (imputer && length(args) && is.null(bad)) {
      bad <- broken_contract(args[[1L]], out$value, flags = !is.null(args$flags) && !isFALSE(args$flags))
      if (!is.null(bad)) problems <- c(problems, bad)
    }
  }
  r <- if (length(problems)) paste(problems, collapse = "; ")
  structure(list(problem = r, outcome = outcome, warnings = unique(warns), took = took,
                 error_class = if (!is.null(out$error)) class(out$error)[1L]))
}

`%||%` <- function(a, b) if (is.null(a)) b else a

# ---- Running the calls --------------------------------------------------------

# Makes calls `from`..`n` of the exported function `name`, case i generated
# from seed + i, and returns a summary. `progress` is a file that receives
# the index of the case about to run.
hostile_calls <- function(name, n, seed, corpus, catalogue, progress = NULL, from = 1L) {
  f <- getExportedValue("Zelbrant", name)
  imputer <- identical(names(formals(f))[1L], "data")
  res <- hostile_summary(name)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  for (i in seq.int(from, length.out = max(0L, n - from + 1L))) {
    if (!is.null(progress)) cat(i, file = progress)
    set.seed(seed + i)
    case <- suppressWarnings(hostile_case(f, corpus, catalogue))
    r <- check_call(f, case$args, imputer)
    res$calls <- res$calls + 1L
    if (identical(r$outcome, "value")) res$values <- res$values + 1L else {
      res$errors <- res$errors + 1L
      if (!identical(r$error_class, "zelbrant_error")) res$foreign <- union(res$foreign, r$outcome)
    }
    res$warnings <- union(res$warnings, r$warnings)
    res$max_took <- max(res$max_took, r$took)
    if (!is.null(r$problem)) {
      res$faults[[length(res$faults) + 1L]] <- list(case = i, what = case$what, problem = r$problem)
    }
  }
  res
}

hostile_summary <- function(name, faults = list()) {
  list(name = name, calls = 0L, values = 0L, errors = 0L, faults = faults,
       foreign = character(), warnings = character(), max_took = 0)
}

merge_summaries <- function(a, b) {
  if (is.null(a)) return(b)
  for (k in c("calls", "values", "errors")) a[[k]] <- a[[k]] + b[[k]]
  for (k in c("foreign", "warnings")) a[[k]] <- union(a[[k]], b[[k]])
  a$faults <- c(a$faults, b$faults)
  a$max_took <- max(a$max_took, b$max_took)
  a
}

read_progress <- function(file) {
  i <- if (file.exists(file)) suppressWarnings(as.integer(readLines(file, warn = FALSE))) else 0L
  if (length(i) == 1L && !is.na(i)) i else 0L
}

# Runs hostile_calls() for each name in forked children, `jobs` at a time.
# A child that dies or stops making progress is a fault of the case it was
# running; the calls go on from the next case, up to `max_lost` such faults
# per function.
hostile_run <- function(names, n, seed, corpora, catalogue, fork = TRUE, stall = 120,
                        jobs = 2L, max_lost = 3L) {
  if (!fork || .Platform$OS.type != "unix") {
    return(lapply(setNames(names, names), function(nm) hostile_calls(nm, n, seed, corpora[[nm]], catalogue)))
  }
  out <- setNames(vector("list", length(names)), names)
  lost <- setNames(integer(length(names)), names)
  queue <- lapply(names, function(nm) list(name = nm, from = 1L))
  running <- list()
  dir <- tempfile("hostile")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  describe_case <- function(nm, i) {
    set.seed(seed + i)
    suppressWarnings(hostile_case(getExportedValue("Zelbrant", nm), corpora[[nm]], catalogue))$what
  }
  # The child running `nm` ended without a summary at case i: count the
  # calls before it, the fault, and resume after it.
  lose <- function(nm, from, problem) {
    i <- max(read_progress(file.path(dir, nm)), from)
    s <- hostile_summary(nm, list(list(case = i, what = describe_case(nm, i), problem = problem)))
    s$calls <- i - from + 1L
    out[[nm]] <<- merge_summaries(out[[nm]], s)
    lost[[nm]] <<- lost[[nm]] + 1L
    if (i < n && lost[[nm]] < max_lost) queue[[length(queue) + 1L]] <<- list(name = nm, from = i + 1L)
  }
  while (length(queue) || length(running)) {
    while (length(queue) && length(running) < jobs) {
      q <- queue[[1L]]
      queue <- queue[-1L]
      prog <- file.path(dir, q$name)
      unlink(prog)
      job <- parallel::mcparallel(
        hostile_calls(q$name, n, seed, corpora[[q$name]], catalogue, prog, q$from),
        name = q$name, silent = FALSE)
      running[[q$name]] <- list(job = job, from = q$from, last = -1L, since = Sys.time())
    }
    got <- parallel::mccollect(lapply(running, `[[`, "job"), wait = FALSE, timeout = 1)
    for (nm in names(got)) {
      r <- got[[nm]]
      if (is.list(r) && !is.null(r$calls)) {
        out[[nm]] <- merge_summaries(out[[nm]], r)
      } else {
        lose(nm, running[[nm]]$from, "the R process died (crash)")
      }
      running[[nm]] <- NULL
    }
    for (nm in names(running)) {
      i <- read_progress(file.path(dir, nm))
      if (i != running[[nm]]$last) {
        running[[nm]]$last <- i
        running[[nm]]$since <- Sys.time()
      } else if (difftime(Sys.time(), running[[nm]]$since, units = "secs") > stall) {
        tools::pskill(running[[nm]]$job$pid, tools::SIGKILL)
        suppressWarnings(parallel::mccollect(running[[nm]]$job, wait = TRUE))
        lose(nm, running[[nm]]$from, sprintf("no progress for %d s (hang)", stall))
        running[[nm]] <- NULL
      }
    }
  }
  out
}

# ---- Main ---------------------------------------------------------------------

# One line per distinct problem, with the first case that showed it.
format_faults <- function(r) {
  problems <- vapply(r$faults, `[[`, "", "problem")
  first <- r$faults[!duplicated(problems)]
  lines <- vapply(utils::head(first, 15L), function(f) {
    sprintf("  case %s [%s] (%d like it): %s", f$case, f$what, sum(problems == f$problem), f$problem)
  }, "")
  paste(c(sprintf("%s: %d fault(s) in %s calls", r$name, length(r$faults), r$calls), lines),
        collapse = "\n")
}

hostile_main <- function() {
  suppressPackageStartupMessages(library(Zelbrant))
  for (f in c("helper-examples.R", "helper-hostile.R")) {
    source(file.path("tests", "testthat", f), local = globalenv())
  }
  exports <- sort(getNamespaceExports("Zelbrant"))
  options(CBoundsCheck = TRUE, warn = 0)
  n <- hostile_env_int("ZELBRANT_HOSTILE_N", 2000L)
  catalogue <- hostile_catalogue(huge = hostile_env_int("ZELBRANT_HOSTILE_HUGE", 0L) > 0L)
  corpora <- example_corpus()
  t0 <- proc.time()[[3L]]
  res <- hostile_run(exports, n, seed = 20261222L, corpora, catalogue,
                     fork = hostile_env_int("ZELBRANT_HOSTILE_FORK", 1L) > 0L,
                     stall = hostile_env_int("ZELBRANT_HOSTILE_STALL", 120 * time_scale()),
                     jobs = max(1L, hostile_env_int("ZELBRANT_HOSTILE_JOBS", 2L)))
  took <- proc.time()[[3L]] - t0

  figures <- do.call(rbind, lapply(res, function(r) data.frame(
    fun = r$name, examples = length(corpora[[r$name]]), calls = r$calls, values = r$values,
    errors = r$errors, faults = length(r$faults), foreign = length(r$foreign),
    max_s = round(r$max_took, 2))))
  faulty <- Filter(function(r) length(r$faults) > 0L, res)
  out <- c(sprintf("hostile: %d calls in %.1f s", sum(figures$calls, na.rm = TRUE), took),
           utils::capture.output(print(figures, row.names = FALSE)),
           vapply(faulty, format_faults, ""))
  writeLines(out)
  report <- Sys.getenv("ZELBRANT_HOSTILE_REPORT")
  if (nzchar(report)) {
    details <- unlist(lapply(res, function(r) c(
      if (length(r$foreign)) c(sprintf("%s: errors not raised by the package's checks:", r$name),
                               paste0("  ", r$foreign)),
      if (length(r$warnings)) c(sprintf("%s: warnings:", r$name), paste0("  ", r$warnings)))))
    writeLines(c(out, details), report)
  }
  if (length(faulty)) {
    message(sprintf("hostile: FAILED: faults in %d of %d functions", length(faulty), length(res)))
    quit(status = 1L)
  }
  message(sprintf("hostile: clean, %d functions", length(res)))
}

if (!interactive()) hostile_main()
