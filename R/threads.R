# How many threads the compiled loops of a call may run on: thread_count().

# The threads of a call: `threads` when given (a whole number, at least 1),
# else the option Zelbrant.threads, else half of the cores; at most 2 under
# R CMD check and never above OMP_THREAD_LIMIT.
thread_count <- function(threads = NULL) {
  if (is.null(threads)) threads <- getOption("Zelbrant.threads")
  if (is.null(threads)) {
    cores <- core_count()
    threads <- if (is.na(cores)) 1L else max(1L, cores %/% 2L)
  } else {
    threads <- check_whole(threads, "threads")
  }
  limit <- suppressWarnings(as.integer(Sys.getenv("OMP_THREAD_LIMIT")))
  if (!is.na(limit) && limit >= 1L) threads <- min(threads, limit)
  if (under_check()) threads <- min(threads, 2L)
  as.integer(threads)
}

# Whether a package check is running, which allows two cores.
under_check <- function() {
  lim <- tolower(Sys.getenv("_R_CHECK_LIMIT_CORES_"))
  (nzchar(lim) && lim != "false") || nzchar(Sys.getenv("_R_CHECK_PACKAGE_NAME_"))
}

# The machine's cores, asked once per session: detectCores() starts a
# shell on Linux, which cost more than a whole imputation of 10^5 rows.
core_count <- local({
  cores <- NULL
  function() {
    if (is.null(cores)) cores <<- parallel::detectCores(logical = TRUE)
    cores
  }
})
