# Plain R versions of donor matching and value transfer, one step at a time.
# Indices are 0-based as the entries take them; donor numbers 1-based.

match_is_na <- function(v) is.na(v) & !is.nan(v)

match_ref <- function(match, dist, recipients, donor_limit, n_donors) {
  dm <- .Machine$double.xmax
  for (c in recipients) {
    if (n_donors <= 0) next
    best <- dm
    chosen <- -1
    for (j in seq_len(n_donors) - 1) {
      if (!isTRUE(donor_limit[j + 1] > 0)) next
      d <- dist[c * n_donors + j + 1]
      if (isTRUE(d < best)) {
        best <- d
        chosen <- j
      }
    }
    if (chosen < 0) next
    if (donor_limit[chosen + 1] != dm) donor_limit[chosen + 1] <- donor_limit[chosen + 1] - 1
    match[c + 1] <- as.integer(chosen + 1)
  }
  list(match = match, donor_limit = donor_limit)
}

match_ref_transfer <- function(x, recipients, donors) {
  for (c in seq_len(ncol(x))) {
    for (j in seq_along(recipients)) {
      if (match_is_na(x[recipients[j] + 1, c])) x[recipients[j] + 1, c] <- x[donors[j] + 1, c]
    }
  }
  x
}

# The entries, called as R calls them.
match_c <- function(match, dist, recipients, donor_limit, n_donors = nrow(dist),
                    n_recipients = length(recipients)) {
  r <- .C("c_match_d_r", match = as.integer(match), dist = as.double(dist),
          recipients = as.integer(recipients), donor_limit = as.double(donor_limit),
          n_donors = as.integer(n_donors), n_recipients = as.integer(n_recipients),
          NAOK = TRUE, PACKAGE = "Zelbrant")
  list(match = r$match, donor_limit = r$donor_limit)
}

match_c_transfer <- function(x, recipients, donors, n_recipients = length(recipients),
                             ncol = base::ncol(x)) {
  r <- .C("c_impute_NN_HD", x = as.double(x), nrow = nrow(x), ncol = as.integer(ncol),
          recipients = as.integer(recipients), n_recipients = as.integer(n_recipients),
          donors = as.integer(donors), NAOK = TRUE, PACKAGE = "Zelbrant")
  matrix(r$x, nrow(x))
}

# Matrices compared cell by cell, bit for bit (NaN payloads aside).
expect_same_matrix <- function(actual, expected, label = "result") {
  expect_same_doubles(as.vector(actual), as.vector(expected), label = label)
}
