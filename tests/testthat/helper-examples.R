# The valid calls of the help-page examples and snapshots of arguments, for
# the tests that run every exported function on them (test-aliasing.R,
# test-determinism.R) and for the hostile-input generator, tools/hostile.R,
# which sources this file.

# Runs every example of the installed package with each exported function
# replaced by a recorder, and returns, per function, the argument lists it
# was called with.
example_corpus <- function(pkg = "Zelbrant") {
  ns <- asNamespace(pkg)
  exports <- sort(getNamespaceExports(pkg))
  calls <- setNames(vector("list", length(exports)), exports)
  env <- new.env(parent = globalenv())
  for (name in exports) {
    local({
      fname <- name
      orig <- get(fname, envir = ns)
      assign(fname, function(...) {
        args <- list(...)
        # Every argument under its formal's name, so that mutations find it.
        # A deep copy, taken before the call: a faulty function may fill its
        # arguments in place.
        mc <- match.call(orig, as.call(c(list(as.name(fname)), args)))
        calls[[fname]][[length(calls[[fname]]) + 1L]] <<- unserialize(serialize(as.list(mc)[-1L], NULL))
        do.call(orig, args, quote = TRUE)
      }, envir = env)
    })
  }
  db <- tools::Rd_db(pkg)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  for (rd in db) {
    file <- tempfile(fileext = ".R")
    tools::Rd2ex(rd, file, commentDontrun = TRUE, commentDonttest = TRUE)
    if (!file.exists(file)) next
    exprs <- tryCatch(parse(file), error = function(e) expression())
    unlink(file)
    for (e in exprs) {
      try(utils::capture.output(suppressWarnings(eval(e, env))), silent = TRUE)
    }
  }
  calls
}

corpus_cache <- new.env()

# example_corpus(), computed once per test run; each caller gets a deep copy.
example_calls <- function() {
  if (is.null(corpus_cache$calls)) corpus_cache$calls <- serialize(example_corpus(), NULL)
  unserialize(corpus_cache$calls)
}

# Exported functions whose code, or that of the package's internal functions
# they call, matches `pattern`: by default, those that reach .C or .Call.
exports_reaching <- function(pattern = "\\.(C|Call)\\(", pkg = "Zelbrant") {
  ns <- asNamespace(pkg)
  funs <- Filter(function(nm) is.function(get(nm, envir = ns)), ls(ns, all.names = TRUE))
  body_of <- function(nm) get(nm, envir = ns)
  direct <- vapply(funs, function(nm) any(grepl(pattern, deparse(body_of(nm)))), TRUE)
  uses <- lapply(setNames(funs, funs), function(nm) intersect(all.names(body(body_of(nm))), funs))
  reaches <- function(nm, seen = character()) {
    if (direct[[nm]]) return(TRUE)
    for (v in setdiff(uses[[nm]], c(seen, nm))) if (reaches(v, c(seen, nm))) return(TRUE)
    FALSE
  }
  Filter(reaches, sort(getNamespaceExports(pkg)))
}

# A serialised copy of `x`, to tell later whether it changed.
snapshot <- function(x) serialize(x, NULL, version = 3L)

same_as_snapshot <- function(raw, x) {
  if (identical(raw, snapshot(x))) return(TRUE)
  # A compact sequence that got expanded serialises differently: compare values.
  identical(unserialize(raw), x, ignore.bytecode = TRUE, ignore.environment = TRUE,
            ignore.srcref = TRUE)
}
