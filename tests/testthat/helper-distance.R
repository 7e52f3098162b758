# Plain R versions of the donor-recipient distances, and a bitwise comparison.
#
# Each cell follows the steps one by one: m starts at ncol; the variables are
# taken in ascending order; a variable with NA in either row lowers m, any
# other adds its term onto the cell (sums) or may raise the running maximum.
# Cells are independent, so every step is taken for all cells at once; no
# cell's arithmetic is regrouped. Rows of the result are donors, columns
# recipients; indices are 0-based as the entries take them.

dist_is_na <- function(v) is.na(v) & !is.nan(v) # R's NA, not an ordinary NaN

# Variable k (1-based) for every cell: which cells miss it, and the
# differences d, recipient minus donor.
dist_ref_step <- function(data, donors, recipients, k) {
  dv <- data[donors + 1L, k]
  rv <- data[recipients + 1L, k]
  list(miss = outer(dist_is_na(dv), dist_is_na(rv), "|"),
       d = outer(dv, rv, function(a, b) b - a))
}

dist_ref_hot_deck <- function(data, donors, recipients, p,
                              dist = double(length(donors) * length(recipients))) {
  nd <- length(donors)
  nr <- length(recipients)
  cell <- matrix(dist, nd, nr)
  m <- matrix(ncol(data), nd, nr)
  term <- if (isTRUE(p == 1)) {
    function(d) abs(d)
  } else if (isTRUE(p == 2)) {
    function(d) d * d
  } else {
    function(d) abs(d)^p # R's ^ is the platform's pow for these arguments
  }
  for (k in seq_len(ncol(data))) {
    step <- dist_ref_step(data, donors, recipients, k)
    use <- !step$miss
    cell[use] <- cell[use] + term(step$d[use])
    m[step$miss] <- m[step$miss] - 1
  }
  out <- (ncol(data) * cell) / m
  out[m == 0] <- .Machine$double.xmax
  as.vector(out)
}

dist_ref_tscheb <- function(data, donors, recipients) {
  nd <- length(donors)
  nr <- length(recipients)
  top <- matrix(0, nd, nr)
  m <- matrix(ncol(data), nd, nr)
  for (k in seq_len(ncol(data))) {
    step <- dist_ref_step(data, donors, recipients, k)
    ad <- abs(step$d)
    up <- ad > top
    up[is.na(up)] <- FALSE # a NaN difference never replaces the maximum
    up <- up & !step$miss
    top[up] <- ad[up]
    m[step$miss] <- m[step$miss] - 1
  }
  top[m == 0] <- .Machine$double.xmax
  as.vector(top)
}

# The entries, called as R calls them.
dist_c_hot_deck <- function(data, donors, recipients, p,
                            dist = double(length(donors) * length(recipients)),
                            n_donors = length(donors), n_recipients = length(recipients)) {
  .C("c_dist_hot_deck", dist = as.double(dist), data = as.double(data),
     nrow = nrow(data), ncol = ncol(data), donors = as.integer(donors),
     recipients = as.integer(recipients), n_donors = as.integer(n_donors),
     n_recipients = as.integer(n_recipients), p = as.double(p),
     NAOK = TRUE, PACKAGE = "Zelbrant")$dist
}

dist_c_tscheb <- function(data, donors, recipients,
                          dist = double(length(donors) * length(recipients)),
                          n_donors = length(donors), n_recipients = length(recipients)) {
  .C("c_dist_hot_deck_tscheb", dist = as.double(dist), data = as.double(data),
     nrow = nrow(data), ncol = ncol(data), donors = as.integer(donors),
     recipients = as.integer(recipients), n_donors = as.integer(n_donors),
     n_recipients = as.integer(n_recipients),
     NAOK = TRUE, PACKAGE = "Zelbrant")$dist
}
