# Installs what the tests and checks need when the machine lacks it: the
# packages below, as far as they are missing.
#
# As root with apt-get at hand, Debian's prebuilt r-cran-<name> packages come
# first (much faster than building from source); whatever they do not cover
# is installed from CRAN into the first library of .libPaths(), which
# .ci/run points at a private one.
need <- c("testthat", "data.table", "dplyr", "tibble", "tidyr", "future", "future.apply",
          "mice", "survey")
repos <- "https://cloud.r-project.org"

missing_pkgs <- function() need[!vapply(need, requireNamespace, logical(1), quietly = TRUE)]

miss <- missing_pkgs()
root <- .Platform$OS.type == "unix" && identical(unname(Sys.info()[["effective_user"]]), "root")
if (length(miss) && root && nzchar(Sys.which("apt-get"))) {
  apt <- function(...) system2("apt-get", c("-o", "DPkg::Lock::Timeout=900", ...),
                               env = "DEBIAN_FRONTEND=noninteractive")
  apt("update", "-qq")
  debs <- paste0("r-cran-", tolower(miss))
  known <- vapply(debs, function(d) {
    length(suppressWarnings(system2("apt-cache", c("show", "--no-all-versions", d),
                                    stdout = TRUE, stderr = FALSE))) > 0L
  }, logical(1))
  if (any(known)) apt("install", "-y", "-qq", "--no-install-recommends", debs[known])
  miss <- missing_pkgs()
}
if (length(miss)) {
  install.packages(miss, lib = .libPaths()[1L], repos = repos)
  miss <- missing_pkgs()
}
if (length(miss)) stop("could not install: ", paste(miss, collapse = ", "))
