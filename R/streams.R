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
#   item, a row's position among the rows of its class.
# * draw_seed(): the seed of a call, drawn from the session when not given.
# * random_order(), shuffle_rows(): the random serving order and the donor
#   shuffles of random ties.
#
# The older L'Ecuyer-CMRG helpers (with_rng(), unit_seeds(), use_stream())
# serve the draws that have not moved to the streams yet.

# The purposes of draws: streams of one class and seed but of different
# tags are unrelated. A new kind of draw takes a new tag.
.stream_tags <- c(donor = 1L, bootstrap = 2L, order = 3L, ties = 4L, near = 5L, posterior = 6L)

# One hash per class from the values of its `by` columns: `cols` a list of
# columns of one length (the data's), `class` the class of each row, 1 .. K.
# Each column is put in a canonical form first: a factor by its labels, a
# string in UTF-8, a number (logical, integer, double, date, raw) as its
# double, a complex number as two. Returns a K x 2 integer matrix; with no
# column, one row, the hash of the empty tuple.
class_hashes <- function(cols = list(), class = NULL) {
  if (!length(cols)) return(.Call(C_class_hashes$address, list(), 1L))
  k <- if (length(class)) max(class) else 0L
  first <- integer(k)
  w <- which(!duplicated(class))
  first[class[w]] <- w
  vals <- list()
  for (v in cols) {
    v <- v[first]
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

# A random order of 1 .. n for the seed, one stream of the whole data.
random_order <- function(seed, n) {
  stream_shuffle(stream_keys(seed, tag = "order"), n)
}

# `n_units` independent random number streams from one seed: the state of
# set.seed(seed, "L'Ecuyer-CMRG") advanced by parallel::nextRNGStream() once
# for the first unit and once more for each further one. Unit (class k,
# imputation j) of a data set with K classes takes stream (j - 1) * K + k.
# The session's random numbers are left as they were.
unit_seeds <- function(seed, n_units) {
  with_rng({
    set.seed(seed, kind = "L'Ecuyer-CMRG", normal.kind = "Inversion", sample.kind = "Rejection")
    s <- get(".Random.seed", envir = globalenv())
    out <- vector("list", n_units)
    for (i in seq_len(n_units)) {
      s <- parallel::nextRNGStream(s)
      out[[i]] <- s
    }
    out
  })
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

use_stream <- function(s) assign(".Random.seed", s, envir = globalenv())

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
#' How [hotdeck_random()] and the random ties of [hotdeck_alloc()] draw.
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

# The L'Ecuyer-CMRG streams of the nearest-neighbour draws that have not
# moved to the counter-based streams yet, unit (class k, imputation j) at
# position (j - 1) * n_class + k: class k takes the k-th stream of
# unit_seeds() and imputation j its (j - 1)-th substream.
cell_seeds <- function(seed, n_class, m) {
  base <- unit_seeds(seed, n_class)
  out <- vector("list", n_class * m)
  for (k in seq_len(n_class)) {
    s <- base[[k]]
    for (j in seq_len(m)) {
      out[[(j - 1L) * n_class + k]] <- s
      if (j < m) s <- parallel::nextRNGSubStream(s)
    }
  }
  out
}
