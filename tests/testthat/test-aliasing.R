# The native entries write into their arguments; R's copy-on-modify must
# still hold for the caller. Each exported function that reaches native code
# is run on the valid calls of its examples, with every argument also held by
# a second variable, inside a list, and (data frames) as the columns of a
# second data frame, and none of them may change.

# Integer and double versions of a matrix or data frame, so that both native
# storage types are reached, with the storage the entry wants already in
# place (where a coercion would be a no-op and return the caller's object).
storage_variants <- function(v) {
  out <- list(v)
  whole <- function(x) is.numeric(x) && all(is.na(x) | (abs(x) < 1e9 & x == trunc(x)))
  if (is.matrix(v) && is.numeric(v)) {
    if (is.double(v) && whole(v)) out <- c(out, list(`storage.mode<-`(v, "integer")))
    if (is.integer(v)) out <- c(out, list(`storage.mode<-`(v, "double")))
  }
  if (is.data.frame(v)) {
    ints <- vapply(v, function(x) is.double(x) && !is.matrix(x) && whole(x), TRUE)
    if (any(ints)) {
      w <- v
      w[ints] <- lapply(w[ints], as.integer)
      out <- c(out, list(w))
    }
  }
  out
}

test_that("no exported function changes an object the caller still holds", {
  exports <- exports_reaching()
  skip_if(length(exports) == 0L, "no exported function reaches native code")
  calls <- example_calls()
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  # Gathered into one expectation, so that a fault in many calls does not
  # use up testthat's budget of failures.
  changed <- character()
  for (nm in exports) {
    f <- getExportedValue("Zelbrant", nm)
    for (base in calls[[nm]]) {
      for (first in if (length(base)) storage_variants(base[[1L]]) else list(NULL)) {
        args <- base
        if (length(args)) args[[1L]] <- first
        before <- lapply(args, snapshot)
        y <- args                                  # y <- x, for every argument
        boxed <- lapply(args, function(v) list(inner = v))
        framed <- lapply(args, function(v) if (is.data.frame(v)) { w <- v; w$.other <- 0; w })
        res <- tryCatch(suppressWarnings(do.call(f, args, quote = TRUE)), error = identity)
        for (k in seq_along(args)) {
          old <- unserialize(before[[k]])
          held <- c(
            "the argument itself" = same_as_snapshot(before[[k]], args[[k]]),
            "a second variable" = same_as_snapshot(before[[k]], y[[k]]),
            "a list" = same_as_snapshot(before[[k]], boxed[[k]]$inner),
            # (as.list() keeps a data frame's other attributes, such as its
            # record; the subset drops them on both sides)
            "a second data frame" = is.null(framed[[k]]) ||
              identical(as.list(framed[[k]])[names(old)], as.list(old)[names(old)]))
          for (where in names(held)[!held]) {
            changed <- c(changed, sprintf("%s(), argument `%s` (%s storage), as held by %s",
                                          nm, names(args)[k], typeof(first), where))
          }
        }
      }
    }
  }
  expect(length(changed) == 0L, paste(c("changed:", unique(changed)), collapse = "\n  "))
})

test_that("the example calls of the in-place fills fill cells", {
  # Guards the test above against passing vacuously: the example calls of
  # each function that reaches an in-place fill really fill something.
  exports <- exports_reaching("SeqHD|CPS_SeqHD")
  skip_if(length(exports) == 0L, "no exported function reaches an in-place fill")
  calls <- example_calls()
  for (nm in exports) {
    f <- getExportedValue("Zelbrant", nm)
    filled <- 0L
    for (args in calls[[nm]]) {
      old <- unserialize(snapshot(args[[1L]]))
      res <- tryCatch(suppressWarnings(do.call(f, args, quote = TRUE)), error = identity)
      if (inherits(res, "error")) next
      out <- if (is.data.frame(old) || is.matrix(old)) res else res[[1L]]
      if (!identical(unclass(out)[seq_along(old)], unclass(old)[seq_along(old)])) filled <- filled + 1L
    }
    expect_gt(filled, 0L, label = sprintf("%s(): example calls that filled a cell", nm))
  }
})

test_that("the object-style entries keep what they allocate protected", {
  # Under gctorture every allocation runs the collector, so an object that an
  # entry leaves unprotected can be freed while still in use. Matrices beyond
  # R's small-vector pages, as here, go back to the heap, where the sanitizer
  # and valgrind runs watch them.
  x <- matrix(rep(c(NA, 1.5, NA, NA, 2, NA, 3, NA), 10), 40)
  xi <- matrix(rep(c(NA, 1L, NA, 4L, NA, NA, 7L, NA), 10), 40)
  xc <- cbind(rep(c(1L, 2L, 1L, 2L), 10), rep(c(5L, NA, NA, 8L), 10))
  # Only the entries run under torture: R code around them would collect
  # thousands of times over.
  call <- function(torture, entry, ...) {
    if (torture) {
      gctorture(TRUE)
      on.exit(gctorture(FALSE))
    }
    .Call(entry, ..., PACKAGE = "Zelbrant")
  }
  run <- function(torture) {
    # First, so that the allocations below would reuse an unprotected result.
    through <- call(torture, "SeqHD_REAL2", x, 1L)
    real <- call(torture, "deepcopy_c", x)
    call(torture, "SeqHD_REAL", real, c(0, -1), c(NA_real_, NA_real_))
    int <- call(torture, "deepcopy_c", xi)
    call(torture, "SeqHD_INTEGER", int, c(0L, -1L), c(NA_integer_, NA_integer_))
    by <- call(torture, "deepcopy_c", xc)
    call(torture, "CPS_SeqHD_INTEGER", by, 0L, 1L, 0L, NA_integer_)
    copy <- call(torture, "deepcopy_c", list(x, "a", list(xi)))
    list(through = through, copy = copy, real = real, int = int, by = by)
  }
  before <- snapshot(list(x, xi, xc))
  expect_identical(run(TRUE), run(FALSE))
  expect_true(same_as_snapshot(before, list(x, xi, xc)))
})
