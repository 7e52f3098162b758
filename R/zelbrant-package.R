#' Zelbrant: donor-based (hot-deck) imputation
#'
#' Zelbrant fills in missing values in data frames and numeric matrices by
#' donor-based (hot-deck) methods, with a compiled core. A whole data set is
#' imputed by
#'
#' * [hotdeck_nn()]: nearest-neighbour hot deck, with donor limits, weights,
#'   scaling, serving orders and imputation classes;
#' * [hotdeck_alloc()]: hot deck by donor allocation (Vogel's method, its
#'   column-penalty variant, the matrix-minimum and column-minimum rules);
#' * [hotdeck_seq()]: sequential hot deck down the rows, over whole columns or
#'   within classes;
#' * [impute_mean()]: mean imputation.
#'
#' Each result records what was imputed: see [imputation()] and
#' [plot_imputation()].
#'
#' The building blocks of a hot deck are functions of their own too, each of
#' which checks its arguments, never changes the objects passed to it and
#' returns its result:
#'
#' * distances between donor and recipient rows, over the variables both
#'   have: [donor_distances()];
#' * the choice of donors: the nearest donor that may still be used,
#'   [match_donors()], or an allocation of donor capacities to recipient
#'   demands by a transportation heuristic, [allocate_donors()];
#' * the transfer of donor values into the recipients' missing cells:
#'   [transfer_values()];
#' * sequential (carry-forward) fills, over whole columns or within classes
#'   of rows: [seq_fill()], [seq_fill_by()];
#' * column utilities: [col_means()], [mean_fill()], [na_flags()],
#'   [weight_columns()].
#'
#' Throughout the package only `NA` marks a missing value of a double; an
#' ordinary `NaN` is a value.
#'
#' @keywords internal
#' @useDynLib Zelbrant
#' @useDynLib ZelbrantSearch, .registration = TRUE
"_PACKAGE"
