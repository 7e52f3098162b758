# Donor allocation by the transportation heuristics: allocate_donors().

.alloc_entries <- c(vogel = "c_VAM", modified_vogel = "c_modifVAM",
                    matrix_minimum = "c_matmin", column_minimum = "c_colmin")
.heuristics <- names(.alloc_entries)

# Unchecked call of an allocation entry, through the search library's call of
# its address: `cost` a numeric matrix, `capacity`/`demand` counts of
# nrow/ncol entries, each coerced to the storage type the entry reads (no
# copy where it has it already). Unlike .C this copies neither the cost
# matrix nor the allocation matrix, and only the cells given units come
# back, as list(cell = 1-based offsets in storage order, units, capacity,
# demand = what is left). The entries' addresses are looked up once per
# session; the routine is called by its address, as for the search.
.nat_transport <- function(cost, capacity, demand, heuristic) {
  fn <- .alloc_address[[heuristic]]
  if (is.null(fn)) {
    fn <- getNativeSymbolInfo(.alloc_entries[[heuristic]], PACKAGE = "Zelbrant")$address
    .alloc_address[[heuristic]] <- fn
  }
  .Call(C_transport$address, fn, as_storage(cost, "double"), as.integer(capacity), as.integer(demand))
}
.alloc_address <- new.env(parent = emptyenv())

#' Allocate donors to recipients by a transportation heuristic
#'
#' Treats a distance matrix as the cost matrix of a transportation problem:
#' donors (rows) give up to their capacity, recipients (columns) need their
#' demand, and each unit moved from a donor to a recipient costs their
#' distance. Four heuristics choose the cells that receive an allocation.
#'
#' * `"vogel"`: Vogel's approximation method. In each step, the row or
#'   column with the largest penalty (the difference between its two
#'   cheapest open cells) is served at its cheapest cell. The total capacity
#'   must equal the total demand.
#' * `"modified_vogel"`: the same with penalties for columns only; totals
#'   may differ.
#' * `"matrix_minimum"`: the cheapest open cell of the whole matrix is served
#'   first, again and again.
#' * `"column_minimum"`: the recipients are served one after another, each
#'   from its cheapest donors.
#'
#' Every allocation gives a cell as much as its row and its column allow. When
#' the totals differ, the allocation stops as soon as one side is used up and
#' the rest is returned. Ties between equal costs go to the later row or
#' column. A cost of `.Machine$double.xmax` (a pair without a usable variable,
#' see [donor_distances()]) is the largest cost there is, but unlike
#' [match_donors()] the heuristics still use such a pair when its donor or
#' recipient has nothing cheaper left. `NA`, `NaN` and infinite costs are
#' refused: a line with nothing but such costs could not be served.
#'
#' @param cost A numeric matrix of finite costs, one row per donor and one
#'   column per recipient, as [donor_distances()] returns it.
#' @param capacity How many units each donor can give: one value for all rows
#'   or one per row, whole numbers of at least 0. The total must stay below
#'   2^31.
#' @param demand How many units each recipient needs: one value for all
#'   columns or one per column, as `capacity`.
#' @param heuristic The heuristic, one of `"vogel"`, `"modified_vogel"`,
#'   `"matrix_minimum"` and `"column_minimum"`; may be abbreviated.
#' @return A list with
#'   \item{allocation}{an integer matrix of the shape and dimnames of `cost`:
#'     the units each donor gives each recipient;}
#'   \item{capacity}{the capacity left to each donor;}
#'   \item{demand}{the demand left to each recipient.}
#' @seealso [donor_distances()], [match_donors()] for the nearest donor under
#'   usage limits.
#' @examples
#' cost <- rbind(c(3, 1, 7, 4), c(2, 6, 5, 9), c(8, 3, 3, 2))
#' allocate_donors(cost, capacity = c(30, 25, 45), demand = c(20, 20, 30, 30))
#' allocate_donors(cost, c(30, 25, 45), c(20, 20, 30, 30), heuristic = "matrix_minimum")
#'
#' # Every recipient needs one donor, each donor may serve two.
#' allocate_donors(cost, capacity = 2, demand = 1, heuristic = "column_minimum")
#' @export
allocate_donors <- function(cost, capacity, demand,
                            heuristic = c("vogel", "modified_vogel", "matrix_minimum",
                                          "column_minimum")) {
  check_numeric_matrix(cost, "cost", c("double", "integer"))
  # A NaN or infinite cost can leave a line that must be served without a
  # cell to choose, which the native heuristics do not provide for.
  # anyNA() catches NaN as well; min() and max() then only meet numbers.
  # (range() would copy the matrix first.)
  if (length(cost) && (anyNA(cost) || min(cost) == -Inf || max(cost) == Inf)) {
    stop_arg("cost", "finite numbers (`.Machine$double.xmax` for a pair that should serve last)",
             describe_cell(cost, which(!is.finite(cost))[1L]))
  }
  capacity <- as_counts(capacity, nrow(cost), "capacity")
  demand <- as_counts(demand, ncol(cost), "demand")
  heuristic <- check_method(heuristic, .heuristics, "heuristic")
  supply <- sum(as.double(capacity))
  need <- sum(as.double(demand))
  if (heuristic == "vogel" && supply != need) {
    stop_arg("demand", sprintf("in balance with `capacity` for heuristic \"vogel\" (a total of %.0f)", supply),
             sprintf("a total of %.0f", need))
  }

  r <- list(allocation = matrix(0L, nrow(cost), ncol(cost), dimnames = dimnames(cost)),
            capacity = capacity, demand = demand)
  if (supply > 0 && need > 0) {
    got <- .nat_transport(cost, capacity, demand, heuristic)
    r$allocation[got$cell] <- got$units
    r$capacity <- got$capacity
    r$demand <- got$demand
  }
  names(r$capacity) <- rownames(cost)
  names(r$demand) <- colnames(cost)
  r
}
