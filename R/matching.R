# Donor matching, allocation and value transfer.

# Unchecked calls of the native entries. Indices are 0-based integers.

# `dist` a double donors x recipients matrix, `order` the 0-based columns in
# serving order, `limit` a double vector of nrow(dist) limits (DBL_MAX for
# "no limit"). Returns list(match = 1-based donor per column, 0 for none;
# limit = the consumed limits).
.nat_match <- function(dist, order, limit) {
  r <- .C("c_match_d_r", match = integer(ncol(dist)), dist = dist,
          recipients = order, donor_limit = limit, n_donors = nrow(dist),
          n_recipients = length(order), NAOK = TRUE, PACKAGE = "Zelbrant")
  list(match = r$match, limit = r$donor_limit)
}

.alloc_entries <- c(vogel = "c_VAM", modified_vogel = "c_modifVAM",
                    matrix_minimum = "c_matmin", column_minimum = "c_colmin")

# `cost` a double matrix, `capacity`/`demand` integer vectors of nrow/ncol
# entries. Returns list(allocation = integer matrix, 0 where nothing was
# allocated; capacity, demand = what is left).
.nat_alloc <- function(cost, capacity, demand, method) {
  r <- .C(.alloc_entries[[method]], alloc = integer(length(cost)), cost = cost,
          row_cap = capacity, col_dem = demand, nrow = nrow(cost), ncol = ncol(cost),
          NAOK = TRUE, PACKAGE = "Zelbrant")
  list(allocation = matrix(r$alloc, nrow(cost), ncol(cost)),
       capacity = r$row_cap, demand = r$col_dem)
}

# `x` a double matrix; `recipients`, `donors` parallel 0-based row indices.
.nat_transfer <- function(x, recipients, donors) {
  .C("c_impute_NN_HD", x = x, nrow = nrow(x), ncol = ncol(x),
     recipients = recipients, n_recipients = length(recipients), donors = donors,
     NAOK = TRUE, PACKAGE = "Zelbrant")$x
}
