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
#' @section Parallel and cluster runs:
#' [hotdeck_nn()] and [hotdeck_alloc()] hand independent
#' units of work to the future framework when a plan is set with
#' `future::plan()`: several R sessions on this machine
#' (`plan("multisession", workers = 4)`), R sessions on other machines
#' (`plan("cluster", workers = c("node1", "node2"))`), or the jobs of a
#' scheduler through future.batchtools. This needs the future and
#' future.apply packages, and Zelbrant installed on every worker; without a
#' plan, or under `plan("sequential")`, everything runs in the session and
#' the future packages are not even loaded. A plan of a single worker runs
#' in the session too, since sending it the work could only add time.
#'
#' The units are the imputation classes, and for [hotdeck_nn()] with
#' unlimited donors also blocks of recipients of one class (see its help
#' page). Each worker gets the rows of its units only. The results are those
#' of the sequential run for every plan and number of workers: the same
#' donors, values and record, and draws with a seed come from a random number
#' stream per class, not from the worker. Errors and warnings reach the
#' session as they would sequentially; an interrupt stops the call.
#'
#' A plan pays when the work is large next to what a call on it costs
#' beyond the work: about a quarter of a second to start and collect the
#' workers' jobs, and the time to send each worker its rows (about 5 ns per
#' byte on a multisession plan). The classes are the units, so a plan gains
#' with many classes of large work each, and nothing with one class (except
#' for the unlimited nearest-neighbour search, which cuts a class into
#' blocks of recipients). Work too small to gain stays in the session under
#' any plan, so a plan set for other work does not slow small calls down.
#' On one machine the threads of the nearest-neighbour search (its
#' `threads` argument, or the option `Zelbrant.threads`) share the work
#' without copying the data or starting anything, and the session's own
#' part of a call (the data, pools and record) is the same either way, so
#' threads come first; a plan adds the cores of other machines, and on one
#' machine helps the allocation hot deck, which has no threads, and
#' searches much larger than their set-up.
#'
#' [hotdeck_seq()], [impute_mean()] and [hotdeck_random()] always run in
#' the session: their work is one pass over each column or a few draws per
#' recipient, which costs less than sending the columns to a worker and
#' back.
#'
#' @keywords internal
#' @useDynLib Zelbrant
#' @useDynLib ZelbrantSearch, .registration = TRUE
"_PACKAGE"
