# Bad input to every exported function: a clear error naming the argument,
# raised before any native call. One case per guarantee the native entries
# rely on.

x <- rbind(c(1, 2), c(NA, 4), c(5, NA))
xi <- matrix(c(1L, NA, 2L, 3L), 2)
cost <- rbind(c(1, 2), c(3, 4))
big <- .Machine$double.xmax

bad_calls <- list(
  # Column utilities: a numeric matrix, one weight per column.
  list(quote(col_means(1:3)),                          "x"),
  list(quote(mean_fill(as.data.frame(x))),             "x"),
  list(quote(na_flags(matrix("a"))),                   "x"),
  list(quote(weight_columns(x, 1)),                    "weights"),
  list(quote(weight_columns(x, c(1, NA))),             "weights"),
  list(quote(weight_columns(x, c(1, -2))),             "weights"),
  list(quote(weight_columns(x, c(1, Inf))),            "weights"),
  # Distances: rows in range, a known metric, a result within 32-bit offsets.
  list(quote(donor_distances(x, 0, 1)),                "donors"),
  list(quote(donor_distances(x, 1, 4)),                "recipients"),
  list(quote(donor_distances(x, 1.5, 1)),              "donors"),
  list(quote(donor_distances(x, c(1, NA), 1)),         "donors"),
  list(quote(donor_distances(x, "a", 1)),              "donors"),
  list(quote(donor_distances(x, c(TRUE, FALSE), 1)),   "donors"),
  list(quote(donor_distances(x, 1, factor(2))),        "recipients"),
  list(quote(donor_distances(x, 1, 2, "cosine")),      "method"),
  list(quote(donor_distances(x, 1, 2, "power")),       "p"),
  list(quote(donor_distances(x, 1, 2, "power", NA)),   "p"),
  list(quote(donor_distances(x, 1, 2, "power", 1:2)),  "p"),
  list(quote(donor_distances(x, 1, 2, p = 2)),         "p"),
  list(quote(donor_distances(matrix(0, 46341, 1), 1:46341, 1:46341)), "recipients"),
  # Matching: limits per donor, served columns in range.
  list(quote(match_donors(c(1, 2))),                   "dist"),
  list(quote(match_donors(matrix(TRUE, 2, 2))),        "dist"),
  list(quote(match_donors(cost, -1)),                  "donor_limit"),
  list(quote(match_donors(cost, c(1, NA))),            "donor_limit"),
  list(quote(match_donors(cost, c(1, 1, 1))),          "donor_limit"),
  list(quote(match_donors(cost, 0.5)),                 "donor_limit"),
  list(quote(match_donors(cost, "1")),                 "donor_limit"),
  list(quote(match_donors(cost, order = 3)),           "order"),
  list(quote(match_donors(cost, order = c(1, NA))),    "order"),
  # Allocation: finite costs, counts per line, 32-bit totals, Vogel balanced.
  list(quote(allocate_donors(rbind(c(1, NaN)), 1, 1)),       "cost"),
  list(quote(allocate_donors(rbind(c(1, NA)), 1, 1)),        "cost"),
  list(quote(allocate_donors(rbind(c(1, Inf)), 2, 1)),       "cost"),
  list(quote(allocate_donors(rbind(c(1, -Inf)), 2, 1)),      "cost"),
  list(quote(allocate_donors(1:4, 1, 1)),                    "cost"),
  list(quote(allocate_donors(cost, c(1, -1), 1)),            "capacity"),
  list(quote(allocate_donors(cost, c(1, NA), 1)),            "capacity"),
  list(quote(allocate_donors(cost, c(1, 1.5), 1)),           "capacity"),
  list(quote(allocate_donors(cost, 1:3, 1)),                 "capacity"),
  list(quote(allocate_donors(cost, c(TRUE, TRUE), 1)),       "capacity"),
  list(quote(allocate_donors(cost, 2^31, 1)),                "capacity"),
  list(quote(allocate_donors(cost, c(2^31 - 1, 1), 1, "mat")), "capacity"),
  list(quote(allocate_donors(cost, 1, c(.Machine$integer.max, 1L), "mat")), "demand"),
  list(quote(allocate_donors(cost, 1, 2, "vogel")),          "demand"),
  list(quote(allocate_donors(cost, 1, 1, "nearest")),        "heuristic"),
  # Value transfer: rows in range, one donor per recipient.
  list(quote(transfer_values(x, 4, 1)),                "recipients"),
  list(quote(transfer_values(x, 2, c(1, 3))),          "donors"),
  list(quote(transfer_values(x, 2, NA)),               "donors"),
  list(quote(transfer_values(list(1), 1, 1)),          "x"),
  # Sequential fills: a matrix of a fillable type, codes per column of its type.
  list(quote(seq_fill(1:3)),                           "x"),
  list(quote(seq_fill(matrix("a"))),                   "x"),
  list(quote(seq_fill(x, start = c(1, 2, 3))),         "start"),
  list(quote(seq_fill(x, missing = "NA")),             "missing"),
  list(quote(seq_fill(xi, missing = 0.5)),             "missing"),
  list(quote(seq_fill(xi, start = 2^31)),              "start"),
  list(quote(seq_fill(matrix(TRUE), start = 1)),       "start"),
  list(quote(seq_fill(x, start = c(1, 2), through = TRUE)), "start"),
  list(quote(seq_fill(x, through = NA)),               "through"),
  list(quote(seq_fill_by(x, 1)),                       "x"),
  list(quote(seq_fill_by(xi, 3)),                      "by"),
  list(quote(seq_fill_by(xi, "g")),                    "by"),
  list(quote(seq_fill_by(xi, 1, variables = c(2, 2))), "variables"),
  list(quote(seq_fill_by(xi, 1, variables = 0)),       "variables"),
  list(quote(seq_fill_by(xi, 1, start = c(1, 2))),     "start"),
  list(quote(seq_fill_by(xi, 1, missing = 1.5)),       "missing")
)

test_that("every bad argument is named in a classed error, and the data stay", {
  keep <- list(x, xi, cost)
  for (case in bad_calls) {
    err <- expect_error(eval(case[[1]]), class = "zelbrant_error", label = deparse(case[[1]]))
    expect_match(conditionMessage(err), sprintf("^`%s` must be ", case[[2]]),
                 label = deparse(case[[1]]))
  }
  expect_identical(list(x, xi, cost), keep)
})

test_that("error messages say what was expected and what was given", {
  expect_snapshot(error = TRUE, {
    donor_distances(x, c(1, 7), 2)
    donor_distances(as.data.frame(x), 1, 2)
    donor_distances(x, 1, 2, "cosine")
    donor_distances(matrix(0, 50000, 1), 1:50000, 1:50000)
    match_donors(cost, -1)
    match_donors(cost, c(1, NA))
    allocate_donors(rbind(c(1, Inf), c(2, 3)), 1, 1)
    allocate_donors(cost, c(1, -1), 1)
    allocate_donors(cost, c(2^31 - 1, 1), 1, "matrix_minimum")
    allocate_donors(cost, 1, 2, "vogel")
    transfer_values(x, 2:3, 1)
    seq_fill(xi, missing = 0.5)
    seq_fill(x, start = 1:3)
    seq_fill_by(x, 1)
    seq_fill_by(xi, 1, variables = c(2, 2))
    weight_columns(x, 1:3)
  })
})
