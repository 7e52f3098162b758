# Donor-recipient distance matrices.

# Unchecked call of the native distances. `x` a double matrix, `donors` and
# `recipients` 0-based integer row indices, `method` one of "absolute",
# "squared", "power", "chebyshev", `p` a double (used by "power" only).
# Returns the length(donors) x length(recipients) matrix, without dimnames.
.nat_dist <- function(x, donors, recipients, method, p = 1) {
  nd <- length(donors)
  nr <- length(recipients)
  if (method == "chebyshev") {
    d <- .C("c_dist_hot_deck_tscheb", dist = double(nd * nr), data = x,
            nrow = nrow(x), ncol = ncol(x), donors = donors, recipients = recipients,
            n_donors = nd, n_recipients = nr, NAOK = TRUE, PACKAGE = "Zelbrant")$dist
  } else {
    p <- switch(method, absolute = 1, squared = 2, power = as.double(p))
    d <- .C("c_dist_hot_deck", dist = double(nd * nr), data = x,
            nrow = nrow(x), ncol = ncol(x), donors = donors, recipients = recipients,
            n_donors = nd, n_recipients = nr, p = p, NAOK = TRUE, PACKAGE = "Zelbrant")$dist
  }
  dim(d) <- c(nd, nr)
  d
}
