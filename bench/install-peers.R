# Installs the packages that the benchmarks compare Zelbrant against, and
# GNU time for the peak-memory figures. Runs only when asked: run-all.R
# calls it with --install-peers, and otherwise only lists what is missing
# (missing_peers()); each script then skips a missing peer with a message.
#
# Each peer is tried in turn: present already, else install.packages() from
# the configured repository; a peer that cannot be had is skipped with a
# message, and the benchmarks then leave it out of their tables.
#
# Usage: Rscript bench/install-peers.R

peers <- c("data.table", "VIM", "StatMatch", "lpSolve", "zoo", "tidyr",
           "dplyr", "matrixStats", "simputation", "mice", "MASS", "nabor", "future")

have <- function(p) requireNamespace(p, quietly = TRUE)

# The peers that are not installed, and GNU time when it is missing.
missing_peers <- function() {
  c(peers[!vapply(peers, have, logical(1))],
    if (!file.exists("/usr/bin/time")) "GNU time (/usr/bin/time, for the peak-memory figures)")
}

install_peer <- function(p) {
  if (have(p)) return(TRUE)
  message("installing ", p, " ...")
  lib <- .libPaths()[1L]
  if (file.access(lib, 2L) != 0L) {
    lib <- Sys.getenv("R_LIBS_USER")
    dir.create(lib, recursive = TRUE, showWarnings = FALSE)
    .libPaths(c(lib, .libPaths()))
  }
  # Warnings (a mirror note, a failed optional dependency) must not abort
  # the install; whether the peer loads afterwards is what counts.
  tryCatch(utils::install.packages(p, lib = lib, quiet = TRUE,
                                   Ncpus = max(1L, parallel::detectCores() %/% 2L)),
           error = function(e) message("  ", conditionMessage(e)))
  ok <- have(p)
  if (!ok) message("skipping ", p, ": it could not be installed")
  ok
}

# /usr/bin/time -v reports the peak memory of the large imputations.
install_time <- function() {
  if (file.exists("/usr/bin/time")) return(TRUE)
  if (Sys.which("apt-get") != "" && Sys.info()[["user"]] == "root") {
    message("installing GNU time through apt-get ...")
    for (i in 1:5) {
      st <- system("apt-get install -y -q time >/dev/null 2>&1")
      if (st == 0L) break
      system("apt-get update -q >/dev/null 2>&1")
      Sys.sleep(10)  # dpkg may be locked by another process
    }
  }
  ok <- file.exists("/usr/bin/time")
  if (!ok) message("skipping the peak-memory measurement: GNU time (/usr/bin/time) is missing")
  ok
}

if (sys.nframe() == 0L) {
  if (is.null(getOption("repos")) || identical(unname(getOption("repos")["CRAN"]), "@CRAN@")) {
    message("no CRAN mirror is configured (options(repos)); missing peers are skipped")
  }
  got <- vapply(peers, install_peer, logical(1))
  got <- c(got, `GNU time` = install_time())
  for (p in names(got)) message(sprintf("  %-12s %s", p, if (got[[p]]) "ok" else "missing"))
}
