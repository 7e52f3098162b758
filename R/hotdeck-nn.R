# The nearest-neighbour hot deck, served block by block under per-donor limits.

#' Nearest-neighbour hot deck
#'
#' Fills the missing cells of each incomplete row (a recipient) with the
#' values of its nearest complete row (a donor) that may still be used.
#'
#' Recipients are the rows with a missing value in at least one of
#' `variables`, donors the rows complete in all of them. The distance between
#' a recipient and a donor is taken over the matching variables in which both
#' have a value, and scaled up to the full number of matching variables
#' (except for `"chebyshev"`): `"absolute"` sums absolute differences,
#' `"squared"` squared differences, `"power"` differences raised to `p`
#' (no root is taken), `"chebyshev"` takes the largest difference. A pair
#' without any such variable has no distance and is never matched.
#'
#' The matching variables are divided by their standard deviation or range
#' when `scale` asks for it (a constant variable is left as it is) and then
#' multiplied by `weights`, so that variables on different scales count alike.
#' With a squared or power metric the weight enters squared or to the power.
#'
#' Recipients are served one after another, in the order given by `order`:
#' each takes its nearest donor whose `donor_limit` is not used up; among
#' donors at the same distance the first row wins. With a finite limit the
#' result depends on the order, since an early recipient may use up a donor
#' that a later one would have liked. `order = "random"` serves them in a
#' random order, drawn with `seed` when given; the seed is used without
#' touching the random number stream of the session. With `by`, donors serve
#' only the recipients of their own class.
#'
#' The recipients are worked through in blocks of `block_size`, the limits
#' that one block used up handed on to the next, so the result is the same
#' as for one large block while memory stays bounded by `block_size` times
#' the number of donors. The default takes blocks of about 2^21 distances;
#' a block is shrunk so that its distances fit the native library's 32-bit
#' element counts.
#'
#' A recipient that finds no donor (the limits are used up, it has no usable
#' matching variable, or its class has no donor) keeps its missing cells.
#' A warning gives their number and [imputation()] lists them; when no cell
#' can be filled at all the warning says so and the data come back as they
#' were, so that a loop over data sets goes on. Data without rows or without
#' a missing cell come back unchanged with an empty record.
#'
#' @section Missing values:
#' A cell is missing when [is.na()] says so: `NA`, and `NaN` in double
#' columns. A `NaN` that nothing fills comes back as `NaN`, and a `NaN` in a
#' matching variable is skipped in distances as `NA` is. With
#' `nan = "value"`, `NaN` is an observed value instead, as it is for the
#' building blocks ([seq_fill()], [mean_fill()], [donor_distances()], ...)
#' and the native routines: it is neither filled nor skipped, and a donor
#' may hand it on.
#'
#' @section Data frames, tibbles and data.tables:
#' The result has the class and attributes of `data`. A data.table comes
#' back as a new, valid data.table (`:=` works on it and never reaches
#' `data`), keeping its key and indices unless a column they cover was
#' filled, in which case they are dropped. The groups of a grouped data
#' frame (`dplyr::group_by()`) are the classes, and the result keeps them;
#' `by` must then be `NULL`, as for dplyr's own `.by`, since the groups
#' already say it (`dplyr::ungroup()` first to impute across them).
#' Neither package is needed otherwise.
#'
#' @section Formulas:
#' `variables` may be a formula `lhs ~ rhs | classes`, in the style of the
#' simputation package: the variables to impute on the left, joined by `+`,
#' the matching variables on the right and the class columns after `|`, e.g.
#' `Ozone + Solar.R ~ Wind + Temp | Month`. A `.` (or a missing left side)
#' stands for the default selection. `match_on` and `by` are then `NULL`.
#'
#' @param data A data frame (a tibble, data.table, ...) or a numeric matrix.
#' @param variables The columns to impute, by name, position or logical mask,
#'   or a formula (see Formulas). By default every column that is not a class
#'   column. Any atomic column type can be imputed and keeps its type, levels
#'   and attributes. Each chosen column must have a name of its own in the
#'   data.
#' @param match_on The numeric columns that distances are measured on. By
#'   default every numeric column that is not a class column. A factor or
#'   text column is refused: put it in `by` to take donors of the same value
#'   only, or match on numeric codes of it.
#' @param method The distance: `"absolute"`, `"squared"`, `"power"` or
#'   `"chebyshev"`.
#' @param p The exponent for `method = "power"`, a positive number.
#' @param weights `NULL`, or one non-negative weight per column of `match_on`.
#' @param scale `"sd"` (the default), `"none"` or `"range"`: divide each
#'   matching variable by its standard deviation or range first, so that a
#'   variable counts by its spread, not by its unit. A spread that is not
#'   finite (values near the largest double) is an error naming the column.
#' @param donor_limit How many recipients one donor may serve: a
#'   non-negative whole number or `Inf`, one for all donors or one per row of
#'   `data` (only donor rows are read).
#' @param order The order in which recipients are served: `"data"` (row
#'   order), `"random"`, or a vector of row numbers that lists every
#'   recipient row once (other rows in it are ignored), such as
#'   `order(data$x)`.
#' @param seed `NULL`, or a whole number that makes `order = "random"`
#'   reproducible; an error with any other order, which it would not change.
#' @param by Class columns, by name, position or logical mask, or `NULL` for
#'   none. Rows with equal values in every class column form a class; `NA` is
#'   a class value of its own.
#' @param block_size `NULL` for automatic, or the number of recipients whose
#'   distances are computed at once.
#' @param flags `FALSE`, `TRUE` to add one logical column `<variable>_imp`
#'   per chosen variable, `TRUE` in its filled cells (as the VIM package
#'   does), or a string to use as the suffix instead of `"_imp"`. Data frames
#'   only. Unlike the record, flag columns travel with the rows when the
#'   result is sorted or filtered.
#' @param nan `"missing"` (the default) or `"value"`: whether `NaN` is a
#'   missing value or an observed one (see Missing values).
#' @return `data` with the missing cells filled, of the same kind and with the
#'   same names, types and attributes (and the flag columns), and an
#'   `"imputation"` attribute that records each imputed cell and its donor
#'   row (see [imputation()]).
#' @family imputation methods
#' @export
#' @examples
#' x <- hotdeck_nn(airquality, match_on = c("Wind", "Temp"))
#' summary(x$Ozone)
#' head(imputation(x))
#'
#' # each donor used at most twice, recipients in a reproducible random order
#' y <- hotdeck_nn(airquality, donor_limit = 2, order = "random", seed = 1)
#' rec <- imputation(y)
#' max(table(rec$donor[!duplicated(rec$row)]))
#'
#' # donors only from the same month, as a formula, with flag columns
#' z <- hotdeck_nn(airquality, Ozone + Solar.R ~ Wind + Temp | Month, flags = TRUE)
#' head(z)
#' summary(attr(z, "imputation"))
hotdeck_nn <- function(data, variables = NULL, match_on = NULL,
                       method = c("absolute", "squared", "power", "chebyshev"), p = NULL,
                       weights = NULL, scale = c("sd", "none", "range"),
                       donor_limit = Inf, order = c("data", "random"), seed = NULL,
                       by = NULL, block_size = NULL, flags = FALSE, nan = c("missing", "value")) {
  dset <- dataset_in(data, variables, match_on, by, nan, flags)
  data <- dset$data
  s <- donor_setup(data, dset$variables, dset$match_on, method, p, weights, scale, dset$by)
  limit <- check_donor_limit(donor_limit, s$n)
  if (!is.null(seed)) check_seed(seed)
  if (!is.null(block_size)) {
    check_number(block_size, "block_size", min = 1)
    if (block_size != trunc(block_size)) stop_arg("block_size", "a whole number", describe(block_size))
  }
  served <- serving_order(order, seed, s$recipients, s$n)

  donor_of <- rep(NA_integer_, s$n)
  rec_by <- by_class(served, s$class)
  don_by <- by_class(s$donors, s$class)
  for (k in names(rec_by)) {
    r <- rec_by[[k]]
    d <- don_by[[k]]
    if (!length(d) || !length(r)) next
    m <- nn_blocks(s$x[c(d, r), , drop = FALSE], length(d), s$method, s$p, limit[d], block_size)
    donor_of[r[m > 0L]] <- d[m[m > 0L]]
  }

  cells <- donor_record(s, donor_of)
  check_filled(cells, "no available donor within reach")
  got <- s$recipients[!is.na(donor_of[s$recipients])]
  out <- transfer_donors(data, s$vars, got, donor_of[got])
  settings <- list(method = s$method, p = if (s$method == "power") s$p, scale = s$scale,
                   weights = s$weights, donor_limit = donor_limit,
                   order = if (is.character(order)) check_method(order, c("data", "random"), "order") else "given",
                   seed = seed, by = if (length(s$by)) s$names[s$by], block_size = block_size)
  dataset_out(dset, attach_imputation(out, "nearest-neighbour hot deck", settings, cells), s$vars)
}

# Matches the recipients of one class, rows nd + 1 ... of `x` in serving
# order, to its donors, rows 1 ... nd, one block of recipients at a time.
# The limits consumed by a block go on to the next, so the blocks serve the
# recipients exactly as one call over all of them would. Returns the
# 1-based donor position per recipient, 0 where none was found.
nn_blocks <- function(x, nd, method, p, limit, block_size) {
  nr <- nrow(x) - nd
  b <- nn_block_rows(nd, nr, block_size)
  limit[is.infinite(limit)] <- .dbl_max
  donors <- seq_len(nd) - 1L
  match <- integer(nr)
  for (from in seq(1L, nr, by = b)) {
    if (!any(limit > 0)) break
    to <- min(from + b - 1L, nr)
    dist <- .nat_dist(x, donors, nd + (from:to) - 1L, method, p)
    res <- .nat_match(dist, seq_len(to - from + 1L) - 1L, limit)
    limit <- res$limit
    match[from:to] <- res$match
  }
  match
}

# Recipients per block: the requested number, or as many as keep the block
# near .block_cells distances; never more than fit 32-bit element offsets.
nn_block_rows <- function(nd, nr, block_size) {
  b <- if (is.null(block_size)) max(1, floor(.block_cells / nd)) else block_size
  as.integer(max(1, min(b, floor(.max_elements / nd), nr)))
}
