# c_VAM, c_modifVAM, c_matmin, c_colmin.  `alloc` goes in filled with -1, so
# a -1 in an expected table is a cell the entry must leave alone.

M <- .Machine$double.xmax

run_alloc <- function(entry, cost, row_cap, col_dem, alloc = -1L) {
  nr <- nrow(cost)
  nc <- ncol(cost)
  res <- .C(entry, alloc = as.integer(rep_len(alloc, nr * nc)), cost = as.double(cost),
            row_cap = as.integer(row_cap), col_dem = as.integer(col_dem),
            nrow = as.integer(nr), ncol = as.integer(nc), NAOK = TRUE, PACKAGE = "Zelbrant")
  list(alloc = matrix(res$alloc, nr, nc), row_cap = res$row_cap, col_dem = res$col_dem)
}

refs <- list(c_VAM = ref_vam, c_modifVAM = ref_modifvam, c_matmin = ref_matmin,
             c_colmin = ref_colmin)

run_ref <- function(entry, cost, row_cap, col_dem, alloc = -1L) {
  refs[[entry]](cost, row_cap, col_dem, matrix(as.integer(alloc), nrow(cost), ncol(cost)))
}

rows <- function(...) rbind(..., deparse.level = 0)

# One worked case: costs and expected allocation by row, leftovers after.
case <- function(cost, row_cap, col_dem, alloc, row_left = 0 * row_cap, col_left = 0 * col_dem) {
  list(cost = cost, row_cap = row_cap, col_dem = col_dem,
       want = list(alloc = matrix(as.integer(alloc), nrow(cost)),
                   row_cap = as.integer(row_left), col_dem = as.integer(col_left)))
}

check_cases <- function(entry, cases) {
  for (name in names(cases)) {
    k <- cases[[name]]
    got <- run_alloc(entry, k$cost, k$row_cap, k$col_dem)
    expect_identical(got, k$want, label = paste(entry, name))
    # the reference follows the same steps and must agree on every listed case
    expect_identical(run_ref(entry, k$cost, k$row_cap, k$col_dem), k$want,
                     label = paste("reference", entry, name))
  }
}

example_cost <- rows(c(3, 1, 7, 4),
                     c(2, 6, 5, 9),
                     c(8, 3, 3, 2))

test_that("c_VAM serves the cheapest cell of the line with the largest penalty", {
  check_cases("c_VAM", list(
    worked = case(example_cost, c(30, 25, 45), c(20, 20, 30, 30),
                  rows(c(-1, 20, -1, 10),
                       c(20, -1,  5, -1),
                       c(-1, -1, 25, 20))),
    unbalanced = case(rows(c(1, 5), c(9, 2)), c(2, 1), c(1, 1),
                      rows(c(-1, -1), c(-1, -1)), c(2, 1), c(1, 1)),
    all_equal = case(matrix(1, 3, 3), c(1, 1, 1), c(1, 1, 1),
                     rows(c( 1, -1, -1),
                          c(-1,  1, -1),
                          c(-1, -1,  1))),
    row_beats_column = case(rows(c(1, 3), c(3, 9)), c(1, 1), c(1, 1),
                            rows(c(-1, 1), c(1, -1))),
    two_by_three = case(rows(c(1, 5, 6), c(9, 2, 3)), c(1, 2), c(1, 1, 1),
                        rows(c( 1, -1, -1),
                             c(-1,  1,  1))),
    three_by_two = case(rows(c(1, 9), c(5, 2), c(6, 3)), c(1, 1, 1), c(1, 2),
                        rows(c(1, -1), c(-1, 1), c(-1, 1))),
    single_donor = case(rows(c(5, 2, 9)), 6, c(1, 2, 3), rows(c(1, 2, 3))),
    single_donor_ties = case(rows(c(4, 4, 4)), 3, c(1, 1, 1), rows(c(1, 1, 1))),
    single_recipient = case(rows(3, 1, 2), c(2, 1, 1), 4, rows(2, 1, 1)),
    one_by_one = case(rows(7), 4, 4, rows(4)),
    four_by_two = case(rows(c(2, 7), c(4, 3), c(6, 1), c(5, 5)), c(1, 1, 1, 1), c(2, 2),
                       rows(c(1, -1), c(-1, 1), c(-1, 1), c(1, -1))),
    dbl_max = case(rows(c(M, 1, 2), c(3, M, 4), c(5, 6, M)), c(1, 1, 1), c(1, 1, 1),
                   rows(c(-1,  1, -1),
                        c(-1, -1,  1),
                        c( 1, -1, -1))),
    zero_total = case(matrix(1, 2, 2), c(0, 0), c(0, 0), rows(c(-1, -1), c(-1, -1)))
  ))
})

test_that("c_modifVAM serves the column with the largest penalty", {
  check_cases("c_modifVAM", list(
    worked = case(example_cost, c(3, 5, 7), c(4, 3, 4, 4),
                  rows(c(-1,  3, -1, -1),
                       c( 4, -1,  1, -1),
                       c(-1, -1,  3,  4))),
    equal_first_penalties = case(rows(c(4, 1, 3), c(2, 2, 1), c(3, 5, 2)), c(1, 1, 1), c(1, 1, 1),
                                 rows(c(-1,  1, -1),
                                      c(-1, -1,  1),
                                      c( 1, -1, -1))),
    ties_everywhere = case(rows(c(1, 1, 5), c(1, 1, 5), c(3, 3, 5)), c(1, 1, 1), c(1, 1, 1),
                           rows(c( 1, -1, -1),
                                c(-1,  1, -1),
                                c(-1, -1,  1))),
    one_row_finish = case(rows(c(4, 9), c(2, 8)), c(5, 1), c(4, 2),
                          rows(c(3, 2), c(1, -1))),
    surplus = case(rows(c(1, 2, 3), c(2, 1, 3), c(3, 3, 1)), c(4, 4, 4), c(1, 2, 3),
                   rows(c( 1, -1, -1),
                        c(-1,  2, -1),
                        c(-1, -1,  3)), c(3, 2, 1)),
    shortfall = case(rows(c(1, 2, 3), c(2, 1, 3), c(3, 3, 1)), c(1, 1, 1), c(2, 2, 2),
                     rows(c( 1, -1, -1),
                          c(-1,  1, -1),
                          c(-1, -1,  1)), col_left = c(1, 1, 1)),
    one_column = case(rows(3, 1, 2), c(1, 1, 1), 2, rows(-1, 1, 1), c(1, 0, 0)),
    one_row = case(rows(c(5, 1, 1)), 3, c(2, 2, 2), rows(c(-1, 1, 2)), col_left = c(2, 1, 0)),
    one_by_one_short = case(rows(7), 3, 5, rows(3), col_left = 2),
    one_by_one_surplus = case(rows(7), 5, 3, rows(3), row_left = 2),
    dbl_max_penalty = case(rows(c(1, M, 4), c(2, 5, 4.5), c(3, M, 9)), c(1, 1, 1), c(1, 1, 1),
                           rows(c(-1, -1,  1),
                                c(-1,  1, -1),
                                c( 1, -1, -1)))
  ))
})

test_that("c_matmin serves the cheapest open cell, the last in row order on ties", {
  check_cases("c_matmin", list(
    worked = case(example_cost, c(30, 25, 45), c(20, 20, 30, 30),
                  rows(c(-1, 20, 10, -1),
                       c(20, -1,  5, -1),
                       c(-1, -1, 15, 30))),
    equal_costs = case(matrix(2, 2, 2), c(1, 1), c(1, 1), rows(c(1, -1), c(-1, 1))),
    later_row_wins = case(rows(c(5, 1), c(1, 5)), c(1, 1), c(1, 1), rows(c(-1, 1), c(1, -1))),
    surplus = case(rows(c(1, 2), c(3, 4)), c(3, 1), c(1, 1), rows(c(1, 1), c(-1, -1)), c(1, 1)),
    shortfall = case(rows(c(1, 2), c(3, 4)), c(1, 1), c(2, 3), rows(c(1, -1), c(1, -1)),
                     col_left = c(0, 3)),
    dbl_max_usable = case(rows(c(M, 2)), 2, c(1, 1), rows(c(1, 1))),
    no_capacity = case(rows(c(1, 2), c(3, 4)), c(0, 0), c(1, 2), rows(c(-1, -1), c(-1, -1)),
                       col_left = c(1, 2))
  ))
})

test_that("c_colmin serves the columns in order, each from its cheapest rows", {
  check_cases("c_colmin", list(
    worked = case(rows(c(4, 1, 3), c(2, 2, 1), c(3, 5, 2)), c(3, 4, 2), c(2, 3, 4),
                  rows(c(-1,  3, -1),
                       c( 2, -1,  2),
                       c(-1, -1,  2))),
    ties = case(rows(c(1, 2), c(1, 2), c(3, 2)), c(1, 1, 1), c(1, 2),
                rows(c(-1, 1), c(1, -1), c(-1, 1))),
    short_supply = case(rows(c(1, 2), c(1, 2)), c(1, 1), c(3, 1), rows(c(1, -1), c(1, -1)),
                        col_left = c(1, 1)),
    all_dbl_max_column = case(rows(c(M, 1), c(M, 2), c(M, 3)), c(1, 1, 1), c(1, 1),
                              rows(c(-1, 1), c(-1, -1), c(1, -1)), c(0, 1, 0)),
    closed_on_entry = case(rows(c(1, 1), c(5, 5), c(9, 9)), c(0, 2, 1), c(0, 2),
                           rows(c(-1, -1), c(-1, 2), c(-1, -1)), c(0, 0, 1)),
    greedy = case(rows(c(1, 2), c(5, 9)), c(1, 1), c(1, 1), rows(c(1, -1), c(-1, 1)))
  ))
})

test_that("lines closed on entry take no part", {
  # Row 0 and column 1 would hold the cheapest cells were they open.
  cost <- rows(c(0, 0, 0), c(4, 0, 2), c(3, 0, 6))
  for (entry in names(refs)) {
    got <- run_alloc(entry, cost, c(0, 1, 1), c(1, 0, 1))
    expect_identical(got$alloc[1, ], rep(-1L, 3), label = entry)
    expect_identical(got$alloc[, 2], rep(-1L, 3), label = entry)
    expect_identical(got$row_cap, c(0L, 0L, 0L), label = entry)
    expect_identical(got$col_dem, c(0L, 0L, 0L), label = entry)
  }
})

test_that("empty problems write nothing", {
  for (entry in names(refs)) {
    for (dims in list(c(0, 0), c(0, 3), c(3, 0))) {
      cost <- matrix(1, dims[1], dims[2])
      got <- run_alloc(entry, cost, rep(2L, dims[1]), rep(2L, dims[2]))
      expect_identical(got, list(alloc = matrix(integer(0), dims[1], dims[2]),
                                 row_cap = rep(2L, dims[1]), col_dem = rep(2L, dims[2])),
                       label = paste(entry, dims[1], "x", dims[2]))
    }
  }
})

# Random problems with many ties (small integer costs), DBL_MAX costs and
# zero capacities and demands; balanced or not as asked.
random_problem <- function(nr, nc, balanced, max_cost = 4, p_max = 0.1, p_zero = 0.2) {
  cost <- matrix(sample(0:max_cost, nr * nc, replace = TRUE), nr, nc)
  cost[runif(nr * nc) < p_max] <- M
  row_cap <- sample(0:5, nr, replace = TRUE) * (runif(nr) >= p_zero)
  col_dem <- sample(0:5, nc, replace = TRUE) * (runif(nc) >= p_zero)
  if (balanced) {
    gap <- sum(row_cap) - sum(col_dem)
    if (gap > 0) {
      j <- sample.int(nc, 1)
      col_dem[j] <- col_dem[j] + gap
    } else if (gap < 0) {
      i <- sample.int(nr, 1)
      row_cap[i] <- row_cap[i] - gap
    }
  }
  list(cost = cost, row_cap = as.integer(row_cap), col_dem = as.integer(col_dem))
}

expect_same_as_ref <- function(entry, p, label) {
  got <- run_alloc(entry, p$cost, p$row_cap, p$col_dem)
  expect_identical(got, run_ref(entry, p$cost, p$row_cap, p$col_dem), label = label)
}

test_that("the entries agree with the plain steps on small random problems", {
  set.seed(20240601)
  for (i in 1:150) {
    nr <- sample(1:6, 1)
    nc <- sample(1:6, 1)
    for (entry in names(refs)) {
      balanced <- entry == "c_VAM" || runif(1) < 0.3
      p <- random_problem(nr, nc, balanced, max_cost = sample(c(1, 3, 9), 1))
      expect_same_as_ref(entry, p, paste(entry, "problem", i))
    }
  }
  # c_VAM must also leave unequal totals alone
  for (i in 1:20) {
    p <- random_problem(sample(1:5, 1), sample(1:5, 1), balanced = FALSE, p_zero = 0)
    if (sum(p$row_cap) != sum(p$col_dem)) expect_same_as_ref("c_VAM", p, paste("unbalanced", i))
  }
})

test_that("the entries agree with the plain steps over many passes", {
  set.seed(7)
  for (i in 1:3) {
    for (entry in names(refs)) {
      p <- random_problem(40, 60, balanced = entry == "c_VAM" || i == 1,
                          max_cost = c(5, 50, 1e6)[i], p_max = 0.05)
      expect_same_as_ref(entry, p, paste(entry, "40 x 60 problem", i))
      p <- random_problem(60, 40, balanced = TRUE, max_cost = c(5, 50, 1e6)[i], p_max = 0.05)
      expect_same_as_ref(entry, p, paste(entry, "60 x 40 problem", i))
    }
  }
})

test_that("a line left with only NaN or +Inf costs ends the call", {
  N <- NaN
  # c_VAM: column 1 has no usable cost; the pass closes row 1 and column 0,
  # and the last cell (0, 1) is NaN, so it stays unallocated.
  got <- run_alloc("c_VAM", rows(c(1, N), c(2, N)), c(1, 1), c(1, 1))
  expect_identical(got, list(alloc = rows(c(-1L, -1L), c(1L, -1L)),
                             row_cap = c(1L, 0L), col_dem = c(0L, 1L)))
  # c_modifVAM: every penalty is 0, so column 2 (all NaN) wins and nothing
  # can be served.
  got <- run_alloc("c_modifVAM", rows(c(1, 1, N), c(1, 1, Inf)), c(1, 1), c(1, 1, 1))
  expect_identical(got, list(alloc = matrix(-1L, 2, 3), row_cap = c(1L, 1L),
                             col_dem = c(1L, 1L, 1L)))
  # c_matmin stops when only unusable cells remain open.
  got <- run_alloc("c_matmin", rows(c(1, N), c(Inf, NA)), c(1, 1), c(1, 1))
  expect_identical(got, list(alloc = rows(c(1L, -1L), c(-1L, -1L)),
                             row_cap = c(0L, 1L), col_dem = c(0L, 1L)))
  # c_colmin stops at column 1, leaving column 2 unserved too.
  got <- run_alloc("c_colmin", rows(c(1, N, 1), c(2, Inf, 2)), c(1, 2), c(1, 1, 1))
  expect_identical(got, list(alloc = rows(c(1L, -1L, -1L), c(-1L, -1L, -1L)),
                             row_cap = c(0L, 2L), col_dem = c(0L, 1L, 1L)))
})

test_that("NaN, NA and infinite costs never crash; NaN and +Inf cells get nothing", {
  set.seed(99)
  faults <- character(0)
  for (i in 1:200) {
    nr <- sample(1:6, 1)
    nc <- sample(1:6, 1)
    for (entry in names(refs)) {
      p <- random_problem(nr, nc, balanced = entry == "c_VAM" || runif(1) < 0.5)
      odd <- runif(nr * nc) < 0.25
      p$cost[odd] <- sample(c(NaN, NA, Inf, -Inf), sum(odd), replace = TRUE)
      got <- run_alloc(entry, p$cost, p$row_cap, p$col_dem)
      expect_identical(got, run_ref(entry, p$cost, p$row_cap, p$col_dem),
                       label = paste(entry, "problem", i))
      given <- got$alloc != -1L
      used <- ifelse(given, got$alloc, 0L)
      fault <- c(amounts = !all(got$alloc[given] > 0),
                 unusable_cells = any(is.na(p$cost[given]) | p$cost[given] == Inf),
                 capacities = !identical(got$row_cap + as.integer(rowSums(used)), p$row_cap),
                 demands = !identical(got$col_dem + as.integer(colSums(used)), p$col_dem))
      if (any(fault)) faults <- c(faults, paste(entry, "problem", i, names(fault)[fault]))
    }
  }
  expect_identical(faults, character(0))
})

test_that("the entries agree with the plain steps where long lines lose many cells", {
  # Many cells of a line close one after another when one side is short and
  # the other long: the line orders then grow well past their first entries.
  set.seed(11)
  shapes <- list(c_VAM = c(3, 200), c_modifVAM = c(200, 3), c_matmin = c(2, 300),
                 c_colmin = c(200, 3))
  for (entry in names(refs)) {
    for (costs in c("ties", "distinct")) {
      nr <- shapes[[entry]][1]
      nc <- shapes[[entry]][2]
      cost <- matrix(if (costs == "ties") sample(0:2, nr * nc, TRUE) else runif(nr * nc), nr, nc)
      cost[runif(nr * nc) < 0.05] <- M
      if (nr < nc) {
        col_dem <- sample(1:2, nc, TRUE)
        row_cap <- rep(sum(col_dem) %/% nr, nr)
        row_cap[1] <- row_cap[1] + sum(col_dem) - sum(row_cap)
      } else {
        row_cap <- sample(1:2, nr, TRUE)
        col_dem <- rep(sum(row_cap) %/% nc, nc)
        col_dem[1] <- col_dem[1] + sum(row_cap) - sum(col_dem)
      }
      p <- list(cost = cost, row_cap = as.integer(row_cap), col_dem = as.integer(col_dem))
      expect_same_as_ref(entry, p, paste(entry, costs, nr, "x", nc))
    }
  }
})
