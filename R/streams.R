# The random numbers of every seeded draw: counter-based streams of the
# second library (src/search/rng.h). A draw is a pure function of the seed,
# the class, the imputation, a purpose tag, the item and the draw number, so
# that it depends neither on the other classes nor on blocks, threads,
# workers or the session's RNGkind(), and the session's random numbers are
# never touched.
#
# * class_hashes(): one hash per class from its own values in the `by`
#   columns (NA and NaN apart, -0 as 0, a factor by its label), never its
#   position among the classes.
# * stream_keys(): the streams of (seed, class, tag) for imputations 1 .. m;
#   the seed is mixed first, so consecutive seeds give unrelated streams.
# * stream_uniforms(), stream_sample(), stream_shuffle(): uniforms, integers
#   and permutations of a stream's items; class_positions() gives the usual
#   item, a row's position among the rows of its class, and group_items()
#   that of a pool or problem.
# * draw_seed(): the seed of a call, drawn from the session when not given.
# * random_order(), shuffle_rows(): the random serving order and the donor
#   shuffles of random ties.
# * with_rng(): runs code that may use the session's generator (another
#   package's) and puts the session's random state back afterwards.

# The purposes of draws: streams of one class and seed but of different
# tags are unrelated. A new kind of draw takes a new tag.
.stream_tags <- c(donor = 1L, bootstrap = 2L, order = 3L, ties = 4L, near = 5L, posterior = 6L,
                  replicate = 7L)

# One hash per class from the values of its `by` columns: `cols` a list of
# columns of one length (the data's), `class` the class of each row, 1 .. K.
# Each column is put in a canonical form first: a factor by its labels, a
# string in UTF-8, a number (logical, integer, double, date, raw) as its
# double, a complex number as two. `nan_na`: NaN is NA (for a method that
# tells NaN apart itself, where NaN is missing). Returns a K x 2 integer
# matrix; with no column, one row, the hash of the empty tuple.
class_hashes <- function(cols = list(), class = NULL, nan_na = FALSE) {
  if (!length(cols)) return(.Call(C_class_hashes$address, list(), 1L))
  k <- if (length(class)) max(class) else 0L
  # the first row of each class, in one pass without a table of the rows
  first <- .Call(C_first_rows$address, as.integer(class), as.integer(k))
  vals <- list()
  for (v in cols) {
    v <- v[first]
    if (nan_na && is.double(v)) v[is.nan(v)] <- NA
    if (is.factor(v)) {
      vals <- c(vals, list(enc2utf8(as.character(v))))
    } else if (is.character(v)) {
      vals <- c(vals, list(enc2utf8(v)))
    } else if (is.complex(v)) {
      vals <- c(vals, list(Re(v), Im(v)))
    } else {
      vals <- c(vals, list(as.double(unclass(v))))
    }
  }
  .Call(C_class_hashes$address, vals, as.integer(k))
}

# The streams of the classes `hashes` (from class_hashes()) under `seed` for
# the purpose `tag` (a name of .stream_tags) and imputations 1 .. m: an
# integer matrix of one stream per row, class k of imputation j in row
# (j - 1) * K + k.
stream_keys <- function(seed, hashes = class_hashes(), tag = "donor", m = 1L) {
  .Call(C_stream_keys$address, as.integer(seed), hashes, .stream_tags[[tag]], as.integer(m))
}

# Uniforms on [0, 1) of the streams (rows of `streams`, recycled with the
# other arguments): the `draw`-th of `item`, at try `attempt` of a rejection
# sampler. Items, draws and attempts are whole numbers from 0 to 2^32 - 1.
stream_uniforms <- function(streams, item, draw = 0, attempt = 0) {
  .Call(C_stream_draws$address, streams, as.double(item), as.double(draw), as.double(attempt), NULL)
}

# Integers uniform on 1 .. n (exactly, by Lemire's rejection), from the same
# counters as stream_uniforms().
stream_sample <- function(streams, n, item, draw = 0, attempt = 0) {
  .Call(C_stream_draws$address, streams, as.double(item), as.double(draw), as.double(attempt), as.double(n))
}

# A uniform permutation of 1 .. n from the first stream of `streams`
# (Fisher-Yates on draws 1 .. n - 1 of `item`).
stream_shuffle <- function(streams, n, item = 0) {
  .Call(C_stream_shuffle$address, streams, as.double(item), as.integer(n))
}

# The position of each row among the rows of its class, from 0, in row
# order: the item of a recipient's draws, which does not move when rows of
# other classes come or go.
class_positions <- function(class) {
  n <- length(class)
  if (!n) return(integer())
  o <- order(class, method = "radix")
  size <- tabulate(class)
  start <- cumsum(size) - size
  pos <- integer(n)
  pos[o] <- seq_len(n) - 1L - rep.int(start, size)
  pos
}

# The item of each group of parts (a pool, an allocation problem) for the
# draws it makes as a whole, such as a bootstrap resample: that of its first
# part in the layout (`rows` the row of each part, `group` its group, 0 for
# none), the position of the part's row in its class, a row's later parts
# counted on past the rows of its class so that no two groups share an
# item. It does not change with the other classes, as a group's rank among
# the groups of its class would (pools are numbered by patterns over the
# whole data).
group_items <- function(class, rows, group, n_group) {
  pos <- class_positions(class)
  at <- match(seq_len(n_group), group)
  later <- (at - match(rows, rows)[at]) * tabulate(class)[class[rows[at]]]
  ifelse(is.na(at), 0, pos[rows[at]] + later)
}

# A random order of 1 .. n for the seed, one stream of the whole data.
random_order <- function(seed, n) {
  stream_shuffle(stream_keys(seed, tag = "order"), n)
}

# Evaluates `expr`, which may set seeds and change the generator, and puts
# the session's generator, kinds and state back afterwards, also when it had
# no state yet.
with_rng <- function(expr) {
  env <- globalenv()
  had <- exists(".Random.seed", envir = env, inherits = FALSE)
  old <- if (had) get(".Random.seed", envir = env, inherits = FALSE)
  kind <- RNGkind()
  on.exit({
    if (had) {
      assign(".Random.seed", old, envir = env)
    } else {
      RNGkind(kind[1L], kind[2L], kind[3L])
      if (exists(".Random.seed", envir = env, inherits = FALSE)) rm(".Random.seed", envir = env)
    }
  })
  expr
}

# The seed of a call: the one given, or one drawn from the session's random
# numbers (which then advance, as after any other random function).
draw_seed <- function(seed) {
  if (is.null(seed)) return(sample.int(.Machine$integer.max, 1L))
  check_seed(seed)
  as.integer(seed)
}

# The donor rows of one problem in a random order from its stream
# (list(stream, item)): the allocation heuristics then break ties between
# donors at random.
shuffle_rows <- function(d, s) {
  if (length(d) < 2L) return(d)
  d[stream_shuffle(s$stream, length(d), s$item)]
}

#' Random numbers of the seeded methods
#'
#' How the seeded draws of [hotdeck_random()], [hotdeck_nn()] (the random
#' serving order, the draws among the nearest donors, random ties),
#' [hotdeck_pmm()] and [hotdeck_alloc()] (random ties, bootstrap resamples)
#' are made.
#'
#' @section Random numbers:
#' Every draw comes from `seed` alone, through the package's own
#' counter-based random number streams (Philox4x32-10), and the session's
#' random numbers are left untouched: neither `set.seed()` nor `RNGkind()`
#' changes a seeded draw, and no draw moves `.Random.seed`. With
#' `seed = NULL` a seed is drawn from the session's random numbers (so
#' `set.seed()` before the call reproduces the run too) and the record keeps
#' it.
#'
#' Each class (the cells formed by `by`; the whole data without it) draws
#' from a stream keyed by its own values in the `by` columns (NA and NaN
#' apart, a factor by its labels), not by its position among the classes,
#' and each recipient at its position among the rows of its class. So the
#' draws of a class do not change when other classes are added, removed or
#' reordered, nor with the number of threads or workers. Two classes of the
#' same shape, the imputations of one class and the purposes of the draws
#' (donors, bootstrap resamples, serving orders, tie breaks) each have
#' streams of their own, and the seed is mixed before it keys a stream, so
#' consecutive seeds (`seed = 1:R` in a simulation) give independent draws.
#' The draws of a class change when its own rows change: a row added,
#' removed or moved within it.
#' @name random-numbers
#' @keywords internal
NULL
