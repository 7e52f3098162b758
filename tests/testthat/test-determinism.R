# The same call gives the same result; a random order of recipients follows
# the user's seed and nothing else.

quietly <- function(f, args) {
  tryCatch(suppressWarnings(do.call(f, args, quote = TRUE)), error = conditionMessage)
}

test_that("every exported function gives identical results when called twice", {
  exports <- sort(getNamespaceExports("Zelbrant"))
  skip_if(length(exports) == 0L, "no exported function")
  calls <- example_calls()
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  differ <- character()
  for (nm in exports) {
    f <- getExportedValue("Zelbrant", nm)
    for (i in seq_along(calls[[nm]])) {
      args <- calls[[nm]][[i]]
      set.seed(1)
      first <- quietly(f, args)
      set.seed(1)
      again <- quietly(f, args)
      set.seed(1)
      fresh <- quietly(f, lapply(args, function(v) unserialize(serialize(v, NULL))))
      if (!identical(again, first)) differ <- c(differ, sprintf("%s(), example call %d, called again", nm, i))
      if (!identical(fresh, first)) differ <- c(differ, sprintf("%s(), example call %d, on fresh copies", nm, i))
    }
  }
  expect(length(differ) == 0L, paste(c("results differ:", differ), collapse = "\n  "))
})

# The imputed data without the record of how it was imputed (which names
# the seed).
data_part <- function(x) {
  if (is.data.frame(x) || is.matrix(x)) {
    a <- attributes(x)
    attributes(x) <- a[intersect(names(a), c("names", "row.names", "class", "dim", "dimnames"))]
  }
  x
}

# Example calls of the functions that take a seed, set to serve recipients in
# random order.
random_order_calls <- function() {
  calls <- example_calls()
  out <- list()
  for (nm in sort(getNamespaceExports("Zelbrant"))) {
    f <- getExportedValue("Zelbrant", nm)
    fmls <- formals(f)
    if (!"seed" %in% names(fmls)) next
    choices <- tryCatch(eval(fmls$order), error = function(e) NULL)
    for (args in calls[[nm]]) {
      if (is.character(choices) && "random" %in% choices) args$order <- "random"
      out[[length(out) + 1L]] <- list(name = nm, f = f, args = args)
    }
  }
  out
}

test_that("a random order of recipients is reproducible from the seed", {
  cases <- random_order_calls()
  skip_if(length(cases) == 0L, "no exported function takes a seed")
  differs <- setNames(logical(length(unique(vapply(cases, `[[`, "", "name")))),
                      unique(vapply(cases, `[[`, "", "name")))
  for (case in cases) {
    args <- case$args
    args$seed <- 7
    set.seed(1)
    first <- quietly(case$f, args)
    set.seed(2)
    again <- quietly(case$f, args)
    expect_identical(again, first, label = sprintf("%s(seed = 7) under another session seed", case$name))
    for (s in 1:5) {
      args$seed <- s
      if (!identical(data_part(quietly(case$f, args)), data_part(first))) differs[[case$name]] <- TRUE
    }
    # Without a seed the order comes from the session's generator.
    args$seed <- NULL
    set.seed(3)
    first <- quietly(case$f, args)
    set.seed(3)
    expect_identical(quietly(case$f, args), first, label = sprintf("%s() after set.seed(3)", case$name))
  }
  # In at least one example of each function the imputed values depend on the seed.
  for (nm in names(differs)) expect_true(differs[[nm]], label = sprintf("%s(): results over seeds 1 to 5 and 7", nm))
})

test_that("a seed leaves the session's random numbers as they were", {
  cases <- random_order_calls()
  skip_if(length(cases) == 0L, "no exported function takes a seed")
  had <- exists(".Random.seed", globalenv())
  old <- get0(".Random.seed", globalenv())
  on.exit(if (had) assign(".Random.seed", old, globalenv()) else
    if (exists(".Random.seed", globalenv())) rm(".Random.seed", envir = globalenv()), add = TRUE)
  for (case in cases) {
    args <- case$args
    args$seed <- 7
    set.seed(99)
    expected <- stats::runif(3)
    set.seed(99)
    quietly(case$f, args)
    expect_identical(stats::runif(3), expected, label = sprintf("%s(seed = 7): the session's next numbers", case$name))
    rm(".Random.seed", envir = globalenv())
    quietly(case$f, args)
    expect_false(exists(".Random.seed", globalenv()),
                 label = sprintf("%s(seed = 7) in a session that had drawn no random number", case$name))
  }
})
