# Every bad argument stops before any work, with a message that names it,
# and the caller's data is left as it was.

bad_fixture <- function() {
  d <- data.frame(a = c(1, NA, 3, 4, 5), b = c(2, 3, NA, 5, 6), f = factor(c("u", "v", "u", NA, "v")),
                  g = c(1, 1, 2, 2, 2), l = c(TRUE, NA, FALSE, TRUE, FALSE))
  d
}

test_that("bad arguments get an error naming them, and the data is untouched", {
  d <- bad_fixture()
  d0 <- d
  with_list <- d
  with_list$z <- I(as.list(1:5))
  dup <- data.frame(a = c(1, NA), a = c(NA, 2), b = 1:2, check.names = FALSE)
  cplx <- transform(d, t = complex(real = 1:5))
  clash <- data.frame(a = c(1, NA), a_imp = c(TRUE, FALSE))
  huge <- data.frame(a = c(1, NA, 3), x = c(-1.7e308, 1.7e308, -1.7e308))
  cases <- list(
    # data
    list(quote(hotdeck_nn(list(a = 1))),                      "`data` must be a data frame or a numeric matrix, not a list."),
    list(quote(hotdeck_seq(d[, 0])),                          "`data` must be a data set with at least one column"),
    list(quote(impute_mean(matrix(letters, 2))),              "`data` must be a data frame or a numeric matrix, not a character matrix."),
    list(quote(hotdeck_nn(1:3)),                              "`data` must be a data frame or a numeric matrix"),
    list(quote(hotdeck_nn(with_list)),                        "`data` must be a data frame of atomic columns, or `variables` that leave the others out, not one with column \"z\", a list."),
    list(quote(hotdeck_nn(with_list, variables = "z")),       "`variables` must be columns holding atomic vectors, not column \"z\", a list."),
    list(quote(hotdeck_seq(dup, "a")),                        "`variables` must be columns whose names are unique in the data, not column \"a\", a name that 2 columns share"),
    list(quote(impute_mean(dup)),                             "`data` must be a data set whose columns have names of their own, not column \"a\", a name that 2 columns share"),
    list(quote(hotdeck_nn(dup, "b", match_on = 2)),           "`match_on` must be columns whose names are unique in the data"),
    list(quote(hotdeck_nn(d, flags = NA)),                    "`flags` must be TRUE, FALSE or a name suffix such as \"_imp\", not NA."),
    list(quote(hotdeck_nn(as.matrix(d[1:2]), flags = TRUE)),  "`flags` must be FALSE for a matrix (flag columns need a data frame), not TRUE."),
    list(quote(hotdeck_seq(clash, flags = TRUE)),             "`flags` must be a suffix that gives new column names, not one that would overwrite column \"a_imp\"."),
    list(quote(hotdeck_nn(d, nan = "zero")),                  "`nan` must be one of \"missing\" or \"value\", not \"zero\"."),
    # formulas
    list(quote(hotdeck_nn(d, a ~ log(b))),                    "`variables` must be a formula of column names joined by `+`, such as `y1 + y2 ~ x1 + x2 | g`, not one with the term `log(b)`."),
    list(quote(hotdeck_nn(d, a ~ b, match_on = "b")),         "`match_on` must be NULL when `variables` is a formula"),
    list(quote(hotdeck_nn(d, a ~ b, by = "g")),               "`by` must be NULL when `variables` is a formula"),
    list(quote(hotdeck_seq(d, a ~ b)),                        "`variables` must be a formula without matching variables for this method, such as `y ~ 1 | g`, not one matching on \"b\"."),
    list(quote(hotdeck_nn(d, a ~ nope)),                      "`match_on` must be names that exist, not \"nope\" at position 1."),
    # column selections
    list(quote(hotdeck_nn(d, variables = "nope")),            "`variables` must be names that exist, not \"nope\" at position 1."),
    list(quote(hotdeck_nn(d, variables = c(1, NA))),          "`variables` must be free of missing values"),
    list(quote(hotdeck_nn(d, variables = 9)),                 "`variables` must be whole numbers between 1 and 5"),
    list(quote(hotdeck_nn(d, variables = c("a", "a"))),       "`variables` must be a selection that names each column once"),
    list(quote(hotdeck_nn(d, variables = character())),       "`variables` must be at least one index"),
    list(quote(hotdeck_nn(d, variables = "g", by = "g")),     "`variables` must be columns other than the class columns"),
    list(quote(hotdeck_nn(cplx, match_on = "t")),             "`match_on` must be numeric, logical, date, factor or text columns, not column \"t\", a complex vector of length 5."),
    list(quote(hotdeck_nn(d, by = "nope")),                   "`by` must be names that exist"),
    list(quote(hotdeck_random(airquality, "Ozone", by = airquality$Month)), "`by` must be names or positions of columns of `data` (class values belong in a column of `data`, named in `by`), not an integer vector of length 153."),
    list(quote(hotdeck_nn(airquality, variables = airquality$Ozone)), "`variables` must be names or positions of columns of `data`, not an integer vector of length 153."),
    # classed values by their class
    list(quote(hotdeck_nn(d, order = "random", seed = as.Date("2020-01-01"))), "`seed` must be a single finite number, not a Date value."),
    list(quote(hotdeck_nn(d, k = structure(2, class = "money"))), "`k` must be a number of at least 1, not a money value."),
    list(quote(hotdeck_nn(d, donor_limit = as.difftime(1:5, units = "days"))), "`donor_limit` must be non-negative whole numbers or `Inf`, not a difftime vector of length 5."),
    list(quote(hotdeck_seq(data.frame(i = c(1L, NA)), "i", start = "w")), "`start` must be an integer value for column \"i\""),
    list(quote(hotdeck_random(d[1, ], m = 20000)),            "`m` must be a whole number from 1 to 10000 for 1 row, not 20000."),
    list(quote(impute_mean(d, "l")),                          "`variables` must be double, integer, date or time columns, not column \"l\""),
    # distances
    list(quote(hotdeck_nn(d, method = "euclid")),             "`method` must be one of \"absolute\", \"squared\", \"power\" or \"chebyshev\", not \"euclid\"."),
    list(quote(hotdeck_nn(d, method = "power")),              "`p` must be a single finite number for method \"power\", not NULL."),
    list(quote(hotdeck_nn(d, method = "power", p = Inf)),     "`p` must be a single finite number, not Inf."),
    list(quote(hotdeck_nn(d, method = "power", p = NA)),      "`p` must be a single"),
    list(quote(hotdeck_nn(d, p = 2)),                         "`p` must be NULL for method \"absolute\" (an exponent goes with method \"power\"), not 2."),
    # an exponent at or below 0 has no nearest donor: refused, not searched
    list(quote(hotdeck_nn(d, method = "power", p = -1)),      "`p` must be a positive number for a hot deck (a distance must grow with the differences), not -1."),
    list(quote(hotdeck_nn(d, method = "power", p = 0)),       "`p` must be a positive number for a hot deck"),
    list(quote(hotdeck_alloc(d, method = "power", p = -0.5)), "`p` must be a positive number for a hot deck"),
    list(quote(hotdeck_nn(d, scale = "z")),                   "`scale` must be one of \"sd\", \"none\" or \"range\""),
    list(quote(hotdeck_nn(huge, "a", "x")),                   "`match_on` must be columns whose standard deviation is finite for `scale = \"sd\"` (rescale them first), not column \"x\", whose standard deviation overflows."),
    list(quote(hotdeck_nn(huge, "a", "x", scale = "range")),  "`match_on` must be columns whose range is finite for `scale = \"range\"`"),
    list(quote(hotdeck_nn(d, weights = c(1, -1, 1, 1, 1))),   "`weights` must be finite, non-negative numbers, not -1 at position 2."),
    list(quote(hotdeck_nn(d, weights = c(0, 0, 0, 0, 0))),    "`weights` must be positive for at least one matching variable (a weight of 0 leaves its variable out)"),
    list(quote(hotdeck_nn(d, weights = 1)),                   "`weights` must be a numeric vector with one weight per matching variable (5), not 1."),
    # limits, order, seed, blocks
    list(quote(hotdeck_nn(d, donor_limit = -1)),              "`donor_limit` must be non-negative whole numbers or `Inf`, not -1."),
    list(quote(hotdeck_nn(d, donor_limit = NA_real_)),        "`donor_limit` must be free of missing values, not NA."),
    list(quote(hotdeck_nn(d, donor_limit = 1.5)),             "`donor_limit` must be non-negative whole numbers or `Inf`, not 1.5."),
    list(quote(hotdeck_nn(d, donor_limit = c(1, 1, 1, 1, -2))), "`donor_limit` must be non-negative whole numbers or `Inf`, not -2 at position 5."),
    list(quote(hotdeck_nn(d, donor_limit = c(1, 2))),         "`donor_limit` must be of length 1 or 5"),
    list(quote(hotdeck_nn(d, donor_limit = "1")),             "`donor_limit` must be non-negative whole numbers or `Inf`, not \"1\"."),
    list(quote(hotdeck_nn(d, order = "backwards")),           "`order` must be one of \"data\" or \"random\""),
    list(quote(hotdeck_nn(d, order = c(1, 2, 2, 3, 4))),      "`order` must be row numbers without repeats"),
    list(quote(hotdeck_nn(d, order = c(1, 3, 5))),            "`order` must be a vector that lists every recipient row, not one without row 2."),
    list(quote(hotdeck_nn(d, order = c(NA, 1:4))),            "`order` must be free of missing values"),
    list(quote(hotdeck_nn(d, order = c(0, 1:4))),             "`order` must be whole numbers between 1 and 5"),
    list(quote(hotdeck_nn(d, order = "random", seed = "a")),   "`seed` must be a single"),
    list(quote(hotdeck_nn(d, order = "random", seed = 1.5)),  "`seed` must be a whole number, not 1.5."),
    list(quote(hotdeck_nn(d, ties = "first", seed = 1)),      "`seed` must be NULL unless `order` is \"random\" or something is drawn (it would change nothing), not 1."),
    list(quote(hotdeck_nn(d, order = 5:1, ties = "first", seed = 1)), "`seed` must be NULL unless `order` is \"random\""),
    list(quote(hotdeck_nn(d, donors = "all")),                "`donors` must be one of \"pattern\", \"complete\" or \"variable\", not \"all\"."),
    list(quote(hotdeck_nn(d, search = "kd")),                 "`search` must be one of \"auto\", \"brute\" or \"tree\", not \"kd\"."),
    list(quote(hotdeck_nn(d, block_size = 0)),                "`block_size` must be a number of at least 1, not 0."),
    list(quote(hotdeck_nn(d, block_size = 2.5)),              "`block_size` must be a whole number, not 2.5."),
    # capacities and demands
    list(quote(hotdeck_alloc(d, capacity = -1)),              "`capacity` must be non-negative whole numbers below 2^31, not -1"),
    list(quote(hotdeck_alloc(d, capacity = NA_real_)),        "`capacity` must be free of missing values"),
    list(quote(hotdeck_alloc(d, demand = 1.5)),               "`demand` must be non-negative whole numbers below 2^31"),
    list(quote(hotdeck_alloc(d, demand = c(1, 2))),           "`demand` must be of length 1 or 5"),
    list(quote(hotdeck_alloc(d, ties = "first", seed = 1)),   "`seed` must be NULL unless `ties` is \"random\" or `m` > 1 (it would change nothing), not 1."),
    list(quote(hotdeck_alloc(d, capacity = c(2^31 - 2, 0, 0, 0, 2^31 - 2))), "`capacity` must be counts whose sum within a class stays below 2^31, not a sum of 4294967292."),
    list(quote(hotdeck_alloc(d, capacity = 2^30, heuristic = "matrix_minimum")), "`capacity` must be counts whose sum within a class stays below 2^31"),
    list(quote(hotdeck_alloc(d, heuristic = "vogel", balance = FALSE, donors = "complete")), "`capacity` must be units that add up, over the donors of each allocation problem (a class and pool), to the demand of its recipients for heuristic \"vogel\" (or `balance = TRUE`), not 4 units for a demand of 3."),
    list(quote(hotdeck_alloc(d, heuristic = "greedy")),       "`heuristic` must be one of \"matrix_minimum\""),
    list(quote(hotdeck_alloc(d, donors = "all")),             "`donors` must be one of \"pattern\""),
    list(quote(hotdeck_alloc(d, balance = NA)),               "`balance` must be TRUE or FALSE, not NA."),
    # start values
    list(quote(hotdeck_seq(d, c("a", "b"), start = c(1, 2, 3))), "`start` must be of length 1 or 2 (one value per variable), not length 3."),
    list(quote(hotdeck_seq(d, "f", start = "w")),             "`start` must be a level of the factor for column \"f\", not \"w\" at position 1."),
    list(quote(hotdeck_seq(d, "a", start = "w")),             "`start` must be a numeric value for column \"a\""),
    list(quote(hotdeck_seq(d, "a", start = list(1:2))),       "`start` must be a numeric value for column \"a\"")
  )
  for (cs in cases) {
    err <- tryCatch(eval(cs[[1]]), error = identity)
    label <- deparse(cs[[1]])
    expect_s3_class(err, "zelbrant_error")
    expect_match(conditionMessage(err), cs[[2]], fixed = TRUE, label = label)
  }
  expect_identical(d, d0)
})

test_that("a class whose pairs exceed the 32-bit range is refused before any distance is computed", {
  n <- 50000
  d <- data.frame(v = c(rep(1, n), rep(NA, n)), x = 0)
  expect_error(hotdeck_alloc(d, "v", "x", heuristic = "matrix_minimum"),
               "`data` must be classes of at most 2147483647 donor-recipient pairs", class = "zelbrant_error")
})

test_that("a shared parameter gets the same message from a building block and a hot deck", {
  d <- bad_fixture()
  x <- as.matrix(d[c("a", "b", "g")])
  dist <- matrix(1, 5, 2)
  msg <- function(expr) conditionMessage(tryCatch(expr, error = identity))
  for (limit in list(-1, 1.5, NA_real_, "1", c(1, 1, 1, 1, -2))) {
    expect_identical(msg(hotdeck_nn(d, donor_limit = limit)), msg(match_donors(dist, limit)))
  }
  for (p in list(NULL, Inf, NA, 1:2, "2")) {
    expect_identical(msg(hotdeck_nn(d, method = "power", p = p)),
                     msg(donor_distances(x, 1, 2, "power", p)))
  }
  expect_identical(msg(hotdeck_nn(d, p = 2)), msg(donor_distances(x, 1, 2, p = 2)))
  for (w in list(c(1, -1, 1), c(1, NA, 1), c(1, Inf, 1))) {
    expect_identical(msg(hotdeck_nn(d, match_on = c("a", "b", "g"), weights = w)),
                     msg(weight_columns(x, w)))
  }
})

test_that("a hot deck reads the totals of donor capacities only, class by class", {
  # With complete-row donors, recipient rows 2 to 4 hold capacities that would overflow a total over all rows.
  d <- bad_fixture()
  big <- c(2, 2^31 - 2, 2^31 - 2, 2^31 - 2, 2)
  expect_identical(hotdeck_alloc(d, capacity = big, donors = "complete", seed = 1),
                   hotdeck_alloc(d, capacity = 2, donors = "complete", seed = 1))
})

test_that("an argument a method does not have is named, with the one it was meant for", {
  d <- bad_fixture()
  expect_snapshot(error = TRUE, {
    hotdeck_nn(d, "a", "b", "squared")
    hotdeck_nn(d, mehtod = "squared")
    hotdeck_alloc(d, heur = "vogel")
    hotdeck_random(d, seeds = 1)
    hotdeck_seq(d, m = 3)
    impute_mean(d, "a", NULL, TRUE)
  })
  # a later argument never takes a short name meant for another one
  expect_identical(suppressWarnings(hotdeck_nn(d, m = 1, seed = 1)), suppressWarnings(hotdeck_nn(d, seed = 1)))
  expect_error(hotdeck_nn(d, meth = "squared"), "did you mean `method`")
})
