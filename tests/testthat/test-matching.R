DM <- .Machine$double.xmax

test_that("value transfer: the worked example", {
  x <- rbind(c(1,  10),
             c(NA, NA),
             c(3,  NA),
             c(NA, 40),
             c(NA, NA))
  want <- rbind(c(1,  10),
                c(1,  10),  # from row 0
                c(3,  40),  # its 3 kept, 40 from row 3
                c(NA, 40),  # only a donor: unchanged
                c(1,  10))  # passed on through row 1, filled just before
  expect_same_matrix(match_c_transfer(x, c(1, 4, 2), c(0, 1, 3)), want)
  expect_same_matrix(match_ref_transfer(x, c(1, 4, 2), c(0, 1, 3)), want)
})

test_that("value transfer: named cases", {
  # Each: x (rows), recipients, donors, expected x.
  cases <- list(
    "an NA donor cell leaves the recipient NA; a NaN one gives NaN" = list(
      rbind(c(NA, NaN), c(NA, NA)), c(1, 1), c(0, 0),
      rbind(c(NA, NaN), c(NA, NaN))),
    "an ordinary NaN in a recipient is a value and stays" = list(
      rbind(c(5, 6), c(NaN, NA)), 1, 0,
      rbind(c(5, 6), c(NaN, 6))),
    "a repeated recipient takes its first donor that has a value" = list(
      rbind(c(NA, 1), c(2, NA), c(3, 4), c(NA, NA)), c(3, 3, 3), c(0, 1, 2),
      rbind(c(NA, 1), c(2, NA), c(3, 4), c(2, 1))),
    "a donor filled later in the column passes on its earlier NA" = list(
      rbind(c(NA), c(NA), c(7)), c(0, 1), c(1, 2),
      rbind(c(NA), c(7), c(7))),
    "a pair whose donor is its recipient changes nothing" = list(
      rbind(c(NA, 1), c(2, NA)), c(0, 1), c(0, 1),
      rbind(c(NA, 1), c(2, NA))),
    "signed zeros and infinities are copied as they are" = list(
      rbind(c(-0, -Inf), c(NA, NA)), 1, 0,
      rbind(c(-0, -Inf), c(-0, -Inf)))
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    expect_same_matrix(match_c_transfer(case[[1]], case[[2]], case[[3]]), case[[4]], label = name)
    expect_same_matrix(match_ref_transfer(case[[1]], case[[2]], case[[3]]), case[[4]],
                       label = paste("ref:", name))
  }
  x <- rbind(c(1, NA), c(NA, 2))
  for (n in c(0, -1)) expect_same_matrix(match_c_transfer(x, 1, 0, n_recipients = n), x)
  for (n in c(0, -1)) expect_same_matrix(match_c_transfer(x, 1, 0, ncol = n), x)
})

test_that("value transfer agrees with the plain R steps on random data", {
  set.seed(21)
  for (shape in list(c(1, 1), c(10, 3), c(60, 7), c(200, 2))) {
    n <- prod(shape)
    x <- matrix(sample(c(round(rnorm(20), 2), NA, NA, NA, NaN, -0, Inf), n, replace = TRUE),
                shape[1], shape[2])
    pairs <- sample(0:(2 * shape[1]), 1) + 1
    recipients <- sample(0:(shape[1] - 1), pairs, replace = TRUE)
    donors <- sample(0:(shape[1] - 1), pairs, replace = TRUE)
    expect_same_matrix(match_c_transfer(x, recipients, donors),
                       match_ref_transfer(x, recipients, donors),
                       label = paste(shape, collapse = " x "))
  }
})

test_that("matching: the worked example, in both orders", {
  dist <- rbind(c(1, 2,   3),    # donor 0
                c(1, 0.5, 3),    # donor 1
                c(2, 2,   DM))   # donor 2
  # Each: recipients, expected match, expected limits.
  cases <- list(
    list(c(0, 1, 2), c(1L, 2L, 0L), c(0, 0, DM)),
    list(c(2, 1, 0), c(3L, 2L, 1L), c(0, 0, DM))
  )
  for (case in cases) {
    label <- paste(case[[1]], collapse = ", ")
    got <- match_c(c(0L, 0L, 0L), dist, case[[1]], c(1, 1, DM))
    expect_identical(got$match, case[[2]], label = label)
    expect_same_doubles(got$donor_limit, case[[3]], label = label)
    ref <- match_ref(c(0L, 0L, 0L), dist, case[[1]], c(1, 1, DM), 3)
    expect_identical(ref$match, case[[2]], label = paste("ref:", label))
  }
})

test_that("matching: named cases", {
  two <- rbind(rep(1, 4), rep(2, 4)) # donor 0 at 1, donor 1 at 2, from every recipient
  # Each: dist, recipients, limits, incoming match, expected match, expected limits.
  cases <- list(
    "a limit of 2.5 serves three times and ends at -0.5" = list(
      two, c(0, 1, 2, 3), c(2.5, 0), c(9L, 9L, 9L, 9L),
      c(1L, 1L, 1L, 9L), c(-0.5, 0)),
    "a recipient served three times: 1, then 2, then nothing" = list(
      two, c(3, 3, 3), c(1, 1), c(9L, 9L, 9L, 9L),
      c(9L, 9L, 9L, 2L), c(0, 0)),
    "+Inf serves every recipient and stays +Inf" = list(
      two, c(0, 1, 2, 3), c(Inf, 1), c(0L, 0L, 0L, 0L),
      c(1L, 1L, 1L, 1L), c(Inf, 1)),
    "DBL_MAX marks no limit and is never lowered" = list(
      two, c(0, 1, 2, 3), c(DM, 1), c(0L, 0L, 0L, 0L),
      c(1L, 1L, 1L, 1L), c(DM, 1)),
    "zero, negative and NaN limits make a donor unavailable" = list(
      rbind(c(1, 1, 1), c(2, 2, 2), c(3, 3, 3), c(4, 4, 4)), c(0, 1, 2), c(0, -1, NaN, 1e-300),
      c(0L, 0L, 0L), c(4L, 0L, 0L), c(0, -1, NaN, 1e-300 - 1)),
    "only listed recipients change" = list(
      two, c(2), c(5, 5), c(7L, 7L, 7L, 7L),
      c(7L, 7L, 1L, 7L), c(4, 5)),
    "equal distances: the lowest donor wins, -0 ties with +0" = list(
      rbind(c(3, 0), c(2, -0), c(2, 0)), c(0, 1), c(1, 1, 1), c(0L, 0L),
      c(2L, 1L), c(0, 0, 1)),
    "DBL_MAX, +Inf and NaN are never chosen" = list(
      rbind(c(DM, Inf, NaN, 5), c(DM, DM, NaN, NaN)), c(0, 1, 2, 3), c(DM, DM),
      c(9L, 9L, 9L, 9L), c(9L, 9L, 9L, 1L), c(DM, DM)),
    "-Inf and negative distances are ordinary numbers" = list(
      rbind(c(-1, 0), c(-Inf, -2)), c(0, 1), c(DM, DM), c(0L, 0L),
      c(2L, 2L), c(DM, DM)),
    "a used-up nearer donor sends the next recipient to the next nearer" = list(
      rbind(c(1, 1, 1), c(5, 6, 7), c(9, 3, 8)), c(0, 1, 2), c(1, 2, 2), c(0L, 0L, 0L),
      c(1L, 3L, 2L), c(0, 1, 1))
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    got <- match_c(case[[4]], case[[1]], case[[2]], case[[3]])
    expect_identical(got$match, case[[5]], label = name)
    expect_same_doubles(got$donor_limit, case[[6]], label = name)
    ref <- match_ref(case[[4]], case[[1]], case[[2]], case[[3]], nrow(case[[1]]))
    expect_identical(ref$match, case[[5]], label = paste("ref:", name))
    expect_same_doubles(ref$donor_limit, case[[6]], label = paste("ref:", name))
  }
})

test_that("matching: no donors or no recipients touch nothing", {
  dist <- rbind(c(1, 2), c(3, 4))
  for (nd in c(0, -1)) {
    got <- match_c(c(5L, 6L), dist, c(0, 1), c(1, 1), n_donors = nd)
    expect_identical(got$match, c(5L, 6L))
    expect_same_doubles(got$donor_limit, c(1, 1))
  }
  for (nr in c(0, -1)) {
    got <- match_c(c(5L, 6L), dist, c(0, 1), c(1, 1), n_recipients = nr)
    expect_identical(got$match, c(5L, 6L))
    expect_same_doubles(got$donor_limit, c(1, 1))
  }
})

test_that("matching agrees with the plain R steps on random data", {
  set.seed(31)
  for (trial in 1:40) {
    nd <- sample(1:40, 1)
    ncol <- sample(1:30, 1)
    dist <- matrix(sample(c(0:4, -0, 0.5, -1, DM, Inf, NaN), nd * ncol, replace = TRUE), nd)
    recipients <- sample(0:(ncol - 1), sample(0:(2 * ncol), 1), replace = TRUE)
    limits <- sample(c(1, 1, 2, 2.5, 0, -1, 0.5, NaN, Inf, DM, 1e-300), nd, replace = TRUE)
    match <- sample(c(0L, 9L, NA), ncol, replace = TRUE)
    got <- match_c(match, dist, recipients, limits)
    ref <- match_ref(match, dist, recipients, limits, nd)
    label <- sprintf("trial %d: %d donors, %d columns", trial, nd, ncol)
    expect_identical(got$match, ref$match, label = label)
    expect_same_doubles(got$donor_limit, ref$donor_limit, label = label)
  }
})

test_that("distances, matching and transfer run end to end", {
  x <- rbind(c(1,   2,   3),
             c(1.1, 2.1, 2.9),
             c(9,   9,   9),
             c(NA,  2,   3.1),
             c(8.9, NA,  NA))
  donors <- c(0, 1, 2)
  recipients <- c(3, 4)
  d <- dist_c_hot_deck(x, donors, recipients, 2)
  m <- match_c(c(0L, 0L), matrix(d, 3), c(0, 1), c(1, 1, 1))
  expect_identical(m$match, c(1L, 3L))
  filled <- match_c_transfer(x, recipients, donors[m$match])
  expect_same_matrix(filled[4:5, ], rbind(c(1, 2, 3.1), c(8.9, 9, 9)))
})
