# The hot deck by donor allocation through the transportation heuristics.

#' Hot deck by donor allocation
#'
#' Fills the missing cells of each recipient with the values of a donor
#' chosen by a transportation heuristic, which shares out donor capacities
#' among recipient demands so as to keep the total distance low.
#'
#' Recipients, donors, distances, scaling and classes are those of
#' [hotdeck_nn()]. Each donor may give `capacity` units and each recipient
#' asks for `demand` units; the heuristic allocates units over the
#' donors x recipients distance matrix of each class:
#'
#' * `"vogel"`: Vogel's approximation method, penalties on rows and columns.
#'   It needs the capacities of a class to add up to its demands; otherwise
#'   the call stops, unless `balance = TRUE` adds a dummy donor (or
#'   recipient) at distance zero that takes up the difference. Recipients
#'   served by a dummy donor find no donor.
#' * `"modified_vogel"`: penalties on columns (recipients) only; unequal totals
#'   are allowed.
#' * `"matrix_minimum"`: the cheapest open pair of the whole matrix first.
#' * `"column_minimum"`: recipients in row order, each from its cheapest open
#'   donors.
#'
#' A recipient takes the donor that gave it the most units; among equal
#' amounts the first donor row wins. With demands of 1 that is the one donor
#' allocated to it. A recipient that receives nothing (capacities used up,
#' demand 0), or only units from donors it has no usable matching variable
#' in common with, keeps its missing cells; a warning gives their number and
#' [imputation()] lists them.
#'
#' `ties = "random"` puts the donors of each class in a random order drawn
#' from `seed` (one per class, from its own random number stream) before the
#' allocation: wherever the heuristic, or the choice of a recipient's donor,
#' would break a tie by donor row, it breaks it at random. `"first"` is the
#' allocation in row order.
#'
#' The allocation needs the whole distance matrix of a class at once, so a
#' class of more than 2^31 - 1 donor-recipient pairs is an error; split the
#' data with `by` or use [hotdeck_nn()].
#'
#' @inheritSection hotdeck_nn Missing values
#' @inheritSection hotdeck_nn Data frames, tibbles and data.tables
#' @inheritSection hotdeck_nn Formulas
#' @inheritParams hotdeck_nn
#' @param heuristic `"vogel"`, `"modified_vogel"`, `"matrix_minimum"` or
#'   `"column_minimum"`.
#' @param capacity Units that each donor can give: non-negative whole
#'   numbers, one for all or one per row of `data` (only donor rows are read).
#' @param demand Units that each recipient asks for, in the same form (only
#'   recipient rows are read).
#' @param ties `"first"` or `"random"`: whether ties between donors go to
#'   the first row or are broken at random.
#' @param seed `NULL`, or a whole number that makes `ties = "random"`
#'   reproducible; without it a seed is drawn from the session's random
#'   numbers and recorded. Unused for `ties = "first"`.
#' @param balance `TRUE` to balance unequal totals for `"vogel"` with a dummy
#'   donor or recipient at distance zero; unused by the other heuristics.
#' @inherit hotdeck_nn return
#' @family imputation methods
#' @export
#' @examples
#' x <- hotdeck_alloc(airquality, heuristic = "matrix_minimum")
#' head(imputation(x))
#'
#' # Vogel's method wants equal totals: 111 donors of capacity 1 against
#' # 42 recipients of demand 1 need a dummy recipient
#' y <- hotdeck_alloc(airquality, heuristic = "vogel", balance = TRUE)
#' summary(y$Ozone)
#'
#' # donors at equal distances chosen at random instead of by row
#' z <- hotdeck_alloc(airquality, match_on = "Month", heuristic = "column_minimum",
#'                    capacity = 2, ties = "random", seed = 1)
hotdeck_alloc <- function(data, variables = NULL, match_on = NULL,
                          method = c("absolute", "squared", "power", "chebyshev"), p = NULL,
                          weights = NULL, scale = c("sd", "none", "range"),
                          heuristic = c("vogel", "modified_vogel", "matrix_minimum", "column_minimum"),
                          capacity = 1, demand = 1, balance = FALSE, by = NULL,
                          ties = c("first", "random"), seed = NULL,
                          flags = FALSE, nan = c("missing", "value")) {
  dset <- dataset_in(data, variables, match_on, by, nan, flags)
  data <- dset$data
  s <- donor_setup(data, dset$variables, dset$match_on, method, p, weights, scale, dset$by)
  heuristic <- check_method(heuristic, .heuristics, "heuristic")
  # Only donor rows of `capacity` and recipient rows of `demand` are read:
  # their totals are checked class by class, in allocate_class().
  capacity <- as_counts(capacity, s$n, "capacity", total = FALSE)
  demand <- as_counts(demand, s$n, "demand", total = FALSE)
  check_flag(balance, "balance")
  ties <- check_method(ties, c("first", "random"), "ties")
  if (ties == "random") {
    seed <- draw_seed(seed)
    streams <- unit_seeds(seed, max(0L, s$class))
  }

  # Recipients without any matching value are left out of the problem: every
  # cost of theirs would be the no-distance mark, which a heuristic may
  # still choose.
  reach <- s$recipients[rowSums(!is.na(s$x[s$recipients, , drop = FALSE])) > 0L]
  donor_of <- rep(NA_integer_, s$n)
  rec_by <- by_class(reach, s$class)
  don_by <- by_class(s$donors, s$class)
  for (k in names(rec_by)) {
    r <- rec_by[[k]]
    d <- don_by[[k]]
    if (!length(d) || !length(r)) next
    if (ties == "random") d <- shuffle_rows(d, streams[[as.integer(k)]])
    got <- allocate_class(s, d, r, capacity[d], demand[r], heuristic, balance)
    donor_of[r] <- got
  }

  cells <- donor_record(s, donor_of)
  check_filled(cells, "no donor allocated")
  got <- s$recipients[!is.na(donor_of[s$recipients])]
  out <- transfer_donors(data, s$vars, got, donor_of[got])
  settings <- list(heuristic = heuristic, method = s$method, p = if (s$method == "power") s$p,
                   scale = s$scale, weights = s$weights, balance = balance,
                   by = if (length(s$by)) s$names[s$by], ties = if (ties == "random") ties,
                   seed = if (ties == "random") seed)
  dataset_out(dset, attach_imputation(out, "hot deck by donor allocation", settings, cells), s$vars)
}

# Allocates the donors `d` of one class to its recipients `r` and returns
# each recipient's donor row, NA where it received nothing usable.
allocate_class <- function(s, d, r, cap, dem, heuristic, balance) {
  check_count_total(cap, "capacity", "within a class")
  check_count_total(dem, "demand", "within a class")
  nd <- length(d)
  nr <- length(r)
  dummy <- heuristic == "vogel" && sum(cap) != sum(dem)
  if (dummy && !balance) {
    stop_arg("capacity", sprintf(
      "a vector adding up to the total demand (%d) for heuristic \"vogel\" (or set `balance = TRUE`)",
      sum(dem)), sprintf("one adding up to %d", sum(cap)))
  }
  if ((as.double(nd) + dummy) * (nr + dummy) > .max_elements) {
    stop_arg("data", sprintf("classes of at most %d donor-recipient pairs for allocation", .max_elements),
             sprintf("a class of %d donors and %d recipients", nd, nr))
  }
  cost <- .nat_dist(s$x, d - 1L, r - 1L, s$method, s$p)
  # NaN and Inf distances (NaN data, huge differences) are not valid costs;
  # they mean as little as a pair without a usable variable.
  if (anyNA(cost) || any(is.infinite(cost))) cost[!is.finite(cost)] <- .dbl_max
  if (dummy) {
    if (sum(cap) > sum(dem)) {
      cost <- cbind(cost, 0)
      dem <- c(dem, sum(cap) - sum(dem))
    } else {
      cost <- rbind(cost, 0)
      cap <- c(cap, sum(dem) - sum(cap))
    }
  }
  a <- .nat_alloc(cost, cap, dem, heuristic)$allocation
  # At most nd + nr - 1 cells are allocated: read them sparsely, leaving out
  # the dummy and pairs without a distance.
  w <- which(a > 0L, arr.ind = TRUE)
  w <- w[w[, 1L] <= nd & w[, 2L] <= nr & cost[w] < .dbl_max, , drop = FALSE]
  w <- w[order(w[, 2L], -a[w], w[, 1L]), , drop = FALSE]
  first <- !duplicated(w[, 2L])
  out <- rep(NA_integer_, nr)
  out[w[first, 2L]] <- d[w[first, 1L]]
  out
}

