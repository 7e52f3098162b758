# The record that every imputation function attaches to its result: the
# method and its settings, and per imputed variable the rows that were
# missing and what each of them received (new_record(), the one constructor,
# and attach_imputation()). It is kept compact, two integer vectors per
# column, and expanded into one row per cell only when a reader asks
# (record_cells()). The fingerprint of the data it describes
# (stamp_record()) is checked before it is read (get_record()); its reader
# is imputation(). Printing and plots are in R/report.R.

# `vars` names the imputed variables; `rows[[k]]` holds the rows where
# variable k was missing, ascending, and `donor[[k]]` what each of them got:
# the donor row, 0 for a value that came from no row (a mean, a start
# value), NA for a cell left missing. A `donor[[k]]` of length 1 stands for
# all the rows of its column, so a column filled from one value costs its
# rows only. A donor per cell, not per row: the cells of one row may come
# from different donors. A multiple imputation's `donor[[k]]` is a matrix
# with a column of codes per imputation.
new_record <- function(method, settings, vars, rows, donor) {
  columns <- lapply(seq_along(vars), function(k) {
    d <- donor[[k]]
    # a multiple imputation's codes: a matrix with a column per imputation
    if (is.matrix(d)) {
      if (!is.integer(d)) storage.mode(d) <- "integer"
    } else d <- as.integer(d)
    list(rows = as.integer(rows[[k]]), donor = d)
  })
  names(columns) <- vars
  structure(list(method = method, settings = Filter(Negate(is.null), settings), columns = columns),
            class = "zelbrant_imputation")
}

attach_imputation <- function(x, rec) {
  attr(x, "imputation") <- rec
  x
}

# The donor hot decks' columns: each cell takes the donor of its row in
# `donor_of` (one per row of the data, NA where none).
donor_columns <- function(rows, donor_of) lapply(rows, function(r) donor_of[r])

# The codes of column `col`, one per row.
column_codes <- function(col) {
  if (length(col$donor) == length(col$rows)) col$donor else rep_len(col$donor, length(col$rows))
}

# Missing, filled (from a row or from a value) and left cells per column.
column_counts <- function(col) {
  n <- length(col$rows)
  d <- col$donor
  if (length(d) == 1L && n != 1L) {
    left <- if (is.na(d)) n else 0L
    return(c(missing = n, from_donor = if (!is.na(d) && d > 0L) n else 0L,
             from_value = if (!is.na(d) && d == 0L) n else 0L, left = left))
  }
  left <- column_left(col)
  value <- sum(d == 0L, na.rm = TRUE)
  c(missing = n, from_donor = n - left - value, from_value = value, left = left)
}

# The cells of column `col` left missing; a scan without a copy when there
# is none, the usual case.
column_left <- function(col) {
  d <- col$donor
  if (!anyNA(d)) return(0L)
  if (length(d) == 1L) length(col$rows) else sum(is.na(d))
}

# Whether column `col` received any value.
column_filled <- function(col) length(col$rows) > 0L && column_left(col) < length(col$rows)

# column_counts() of every column, as a matrix with a column per variable.
record_counts <- function(columns) {
  vapply(columns, column_counts, c(missing = 0, from_donor = 0, from_value = 0, left = 0))
}

# The rows of column `col` that received a value.
filled_rows <- function(col) {
  d <- col$donor
  if (length(d) == 1L && length(col$rows) != 1L) return(if (is.na(d)) integer() else col$rows)
  col$rows[!is.na(d)]
}

# The record as today's table: one row per missing cell, in the order of
# the variables, then of the rows. A multiple imputation, whose columns hold
# a matrix of codes with a column per imputation, stacks its imputations
# behind an `.imp` column.
record_cells <- function(rec) {
  m <- multiple_count(rec)
  if (m) {
    cells <- lapply(seq_len(m), function(j) {
      one <- columns_cells(imputation_columns(rec, j))
      cbind(data.frame(.imp = rep(j, nrow(one))), one)
    })
    return(do.call(rbind, cells))
  }
  columns_cells(rec$columns)
}

# The number of imputations of a multiple imputation's record, 0 otherwise.
multiple_count <- function(rec) {
  if (length(rec$columns) && is.matrix(rec$columns[[1L]]$donor)) ncol(rec$columns[[1L]]$donor) else 0L
}

# The columns of imputation j of a multiple imputation's record.
imputation_columns <- function(rec, j) {
  lapply(rec$columns, function(col) list(rows = col$rows, donor = col$donor[, j]))
}

columns_cells <- function(columns) {
  len <- vapply(columns, function(col) length(col$rows), integer(1))
  row <- unlist(lapply(columns, `[[`, "rows"), use.names = FALSE)
  code <- unlist(lapply(columns, column_codes), use.names = FALSE)
  if (is.null(row)) row <- code <- integer()
  donor <- code
  donor[which(code == 0L)] <- NA_integer_
  # built directly: data.frame() costs more than the expansion on small data
  vars <- names(columns)
  if (is.null(vars)) vars <- character()
  structure(list(row = row, variable = rep.int(vars, len), donor = donor,
                 filled = !is.na(code)),
            names = c("row", "variable", "donor", "filled"), class = "data.frame",
            row.names = .set_row_names(length(row)))
}

# Settles what nothing filled or only part filled means for every method: a
# warning naming the count, and the data back with what could be filled, so
# that a loop over groups goes on when one group has nothing to give.
check_filled <- function(rec, what) {
  total <- sum(as.double(vapply(rec$columns, function(col) length(col$rows), 0L)))
  left <- sum(as.double(vapply(rec$columns, column_left, 0L)))
  if (total == 0) return(invisible())
  if (left == total) {
    warning(sprintf("No missing cell could be filled (%s); the data come back unchanged.", what),
            call. = FALSE)
  } else if (left > 0) {
    warning(sprintf("%.0f of %.0f missing cells stay missing (%s); see `imputation()`.",
                    left, total, what), call. = FALSE)
  }
  invisible()
}

get_record <- function(x, arg = "x") {
  if (inherits(x, "zelbrant_imputation")) return(x)
  rec <- attr(x, "imputation", exact = TRUE)
  if (!inherits(rec, "zelbrant_imputation")) {
    stop_arg(arg, "the result of an imputation function such as `hotdeck_nn()`",
             sprintf("%s without an imputation record", describe(x)))
  }
  if (!is.null(rec$fingerprint) && !same_fingerprint(x, rec)) {
    stop_arg(arg, "the data set that its imputation record describes",
             paste("one whose rows or values changed after the imputation (sorted, filtered or edited);",
                   "impute with `flags = TRUE` for flag columns that travel with the rows"))
  }
  rec
}

# What a record is checked against before it is used: the row count, and the
# values (and row names) at every recorded row and at up to 64 rows spread
# over the data, per recorded variable. Sorting, filtering or editing the
# data after the imputation changes them, and the record then no longer
# says which cells were filled.
stamp_record <- function(rec, x) {
  n <- nrow(x)
  rec$fingerprint <- fingerprint(x, rec$columns, unique(round(seq(1, n, length.out = min(n, 64L)))))
  rec
}

same_fingerprint <- function(x, rec) {
  if (!is.data.frame(x) && !is.matrix(x)) return(FALSE)
  now <- tryCatch(fingerprint(x, rec$columns, rec$fingerprint$probe), error = function(e) NULL)
  identical(now, rec$fingerprint)
}

fingerprint <- function(x, columns, probe) {
  n <- nrow(x)
  if (length(probe) && max(probe) > n) return(list(n = n))
  names <- column_names(x)
  values <- lapply(names(columns)[vapply(columns, function(col) length(col$rows) > 0L, logical(1))], function(v) {
    j <- which(names == v)
    if (length(j) != 1L) return(NULL)
    cells_fingerprint(get_column(x, j), columns[[v]]$rows, probe)
  })
  rn <- if (is.data.frame(x)) {
    if (.row_names_info(x) > 0L) row.names(x)[probe]
  } else if (!is.null(rownames(x))) rownames(x)[probe]
  list(n = n, probe = probe, values = values, rownames = rn)
}

# The values of column `v` at the probe rows, and at its recorded rows a
# hash of them (the values themselves for a type the hash does not read):
# every recorded cell is checked without a copy of them in the record.
cells_fingerprint <- function(v, rows, probe) {
  if (!(typeof(v) %in% c("logical", "integer", "double", "character"))) return(unclass(v[c(rows, probe)]))
  list(class = class(v), probe = unclass(v[probe]), rows = .Call(C_fingerprint$address, v, rows))
}

#' What an imputation did
#'
#' Reads the record that every imputation function attaches to its result.
#'
#' The record names cells by row number, so it describes the result only as
#' it came back. It keeps the row count and the values at the recorded rows
#' (and at some rows spread over the data), and `imputation()` checks them
#' first: a result that was sorted, filtered or edited since is refused with
#' an error rather than read wrongly. Columns added later do no harm. To
#' keep track of imputed cells through such steps, impute with
#' `flags = TRUE`.
#'
#' @param x The result of [hotdeck_nn()], [hotdeck_alloc()], [hotdeck_seq()]
#'   or [impute_mean()], or its `"imputation"` attribute.
#' @return A data frame with one row per cell that was missing in the chosen
#'   variables: `row` (the row number), `variable` (the column name), `donor`
#'   (the row whose value the cell received, `NA` for a mean or a start value
#'   and for cells left missing) and `filled` (`FALSE` for cells that stay
#'   missing). The method and its settings are in the attribute, printed by
#'   `print(attr(x, "imputation"))`.
#' @seealso [plot_imputation()]
#' @export
#' @examples
#' x <- hotdeck_nn(airquality)
#' head(imputation(x))
#' attr(x, "imputation")
imputation <- function(x) {
  record_cells(get_record(x))
}
