# The random number streams of every seeded draw. A call's draws come from
# its seed alone and leave the session's random numbers as they were
# (with_rng()); each unit of work (a class, an imputation) takes a stream
# of its own (unit_seeds(), cell_seeds()), so that its draws depend neither
# on the other units nor on blocks or workers.

# Evaluates `expr` under set.seed(seed) and puts the session's random number
# state back afterwards, also when it had none yet.
with_seed <- function(seed, expr) {
  with_rng({
    set.seed(seed)
    expr
  })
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

# The donor rows of one class in a random order from its stream: the
# allocation heuristics then break ties between donors at random.
shuffle_rows <- function(d, s) {
  if (length(d) < 2L) return(d)
  with_rng({
    use_stream(s)
    d[sample.int(length(d))]
  })
}

# The streams of the random hot deck, unit (class k, imputation j) at
# position (j - 1) * n_class + k: class k takes the k-th stream of
# unit_seeds() and imputation j its (j - 1)-th substream, so that the draws
# of a class depend on nothing but the seed and its own number.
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
