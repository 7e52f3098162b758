# Plain R versions of the column utilities: columns in order, rows in
# ascending order, one cell at a time; NA is R's NA, not an ordinary NaN.

col_is_na <- function(v) is.na(v) & !is.nan(v)

col_ref_means <- function(x, means = double(ncol(x))) {
  for (c in seq_len(ncol(x))) {
    count <- 0L
    for (r in seq_len(nrow(x))) {
      if (!col_is_na(x[r, c])) {
        means[c] <- means[c] + x[r, c]
        count <- count + 1L
      }
    }
    means[c] <- means[c] / count
  }
  means
}

col_ref_impute_mean <- function(x) {
  for (c in seq_len(ncol(x))) {
    if (nrow(x) == 0) next
    sum <- 0
    count <- 0L
    for (r in seq_len(nrow(x))) {
      if (!col_is_na(x[r, c])) {
        sum <- sum + x[r, c]
        count <- count + 1L
      }
    }
    mean <- sum / count
    for (r in seq_len(nrow(x))) if (col_is_na(x[r, c])) x[r, c] <- mean
  }
  x
}

# The entries, called as R calls them; each returns the rewritten argument.
col_c_means <- function(x, means = double(ncol(x)), nrow = base::nrow(x), ncol = base::ncol(x)) {
  .C("c_colMeans", x = as.double(x), nrow = as.integer(nrow), ncol = as.integer(ncol),
     means = as.double(means), NAOK = TRUE, PACKAGE = "Zelbrant")$means
}

col_c_impute_mean <- function(x, nrow = base::nrow(x), ncol = base::ncol(x)) {
  .C("c_impute_mean", x = as.double(x), nrow = as.integer(nrow), ncol = as.integer(ncol),
     NAOK = TRUE, PACKAGE = "Zelbrant")$x
}

col_c_test_na <- function(x, nrow, ncol) {
  .C("c_test_NA", x = as.double(x), nrow = as.integer(nrow), ncol = as.integer(ncol),
     NAOK = TRUE, PACKAGE = "Zelbrant")$x
}

col_c_reweight <- function(x, weights, nrow = base::nrow(x), ncol = base::ncol(x)) {
  .C("reweight_data", data = as.double(x), nrow = as.integer(nrow), ncol = as.integer(ncol),
     weights = as.double(weights), NAOK = TRUE, PACKAGE = "Zelbrant")$data
}

# c_set_value and c_set_value_int take their fill value by value, which .C
# cannot pass. A small shim, compiled into a temporary directory for the
# tests only, calls them through the addresses that R resolves from the
# package's library, as compiled code would. NULL when no compiler is at hand.
col_set_value_shim <- function() {
  dir <- tempfile("zelbrant-shim")
  dir.create(dir)
  src <- file.path(dir, "shim.c")
  writeLines(c(
    "#include <R.h>",
    "#include <Rinternals.h>",
    "SEXP shim_set_value(SEXP fn, SEXP x, SEXP value, SEXP n) {",
    "  void (*f)(double *, double, int *) = (void (*)(double *, double, int *)) R_ExternalPtrAddrFn(fn);",
    "  SEXP y = PROTECT(Rf_duplicate(x));",
    "  f(REAL(y), REAL(value)[0], INTEGER(n));",
    "  UNPROTECT(1);",
    "  return y;",
    "}",
    "SEXP shim_set_value_int(SEXP fn, SEXP x, SEXP value, SEXP n) {",
    "  void (*f)(int *, int, int *) = (void (*)(int *, int, int *)) R_ExternalPtrAddrFn(fn);",
    "  SEXP y = PROTECT(Rf_duplicate(x));",
    "  f(INTEGER(y), INTEGER(value)[0], INTEGER(n));",
    "  UNPROTECT(1);",
    "  return y;",
    "}"), src)
  so <- file.path(dir, paste0("shim", .Platform$dynlib.ext))
  status <- suppressWarnings(system2(file.path(R.home("bin"), "R"),
                                     c("CMD", "SHLIB", "-o", shQuote(so), shQuote(src)),
                                     stdout = FALSE, stderr = FALSE))
  if (!identical(status, 0L) || !file.exists(so)) return(NULL)
  dll <- dyn.load(so)
  entry <- function(name) getNativeSymbolInfo(name, PACKAGE = "Zelbrant")$address
  list(
    set_value = function(x, value, n) {
      .Call(getNativeSymbolInfo("shim_set_value", dll), entry("c_set_value"),
            as.double(x), as.double(value), as.integer(n))
    },
    set_value_int = function(x, value, n) {
      .Call(getNativeSymbolInfo("shim_set_value_int", dll), entry("c_set_value_int"),
            as.integer(x), as.integer(value), as.integer(n))
    },
    unload = function() dyn.unload(so)
  )
}
