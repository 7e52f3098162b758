DM <- .Machine$double.xmax

# Five rows, three variables; donors 0, 1, 4 and recipients 2, 3.
worked <- rbind(c(1,   2,   3),
                c(2,   NA,  5),
                c(4,   6,   NA),
                c(NA,  NA,  NA),
                c(0.5, 1.5, 10))

test_that("the worked example comes out for every metric", {
  cases <- list(
    #     p     incoming  expected, recipient 2 against donors 0, 1, 4, then recipient 3
    list(1,     0,        c(10.5,  6,  12,    DM, DM, DM)),
    list(2,     0,        c(37.5,  12, 48.75, DM, DM, DM)),
    list(3,     0,        c(136.5, 24, 201,   DM, DM, DM)),
    list(1,     10,       c(25.5,  36, 27,    DM, DM, DM)),
    list(NULL,  0,        c(4,     2,  4.5,   DM, DM, DM)),
    list(NULL,  10,       c(4,     2,  4.5,   DM, DM, DM)),
    list(NULL,  NaN,      c(4,     2,  4.5,   DM, DM, DM))
  )
  for (case in cases) {
    incoming <- rep(case[[2]], 6)
    got <- if (is.null(case[[1]])) {
      dist_c_tscheb(worked, c(0, 1, 4), c(2, 3), dist = incoming)
    } else {
      dist_c_hot_deck(worked, c(0, 1, 4), c(2, 3), case[[1]], dist = incoming)
    }
    expect_same_doubles(got, case[[3]],
                        label = sprintf("p = %s, incoming %s", format(case[[1]]), case[[2]]))
  }
})

test_that("named cases come out as stated", {
  # Each: data (rows), donors, recipients, p (NULL: Chebyshev), incoming, expected.
  cases <- list(
    "p = 0 gives ncol to every pair with a usable variable, NaN and Inf alike" = list(
      rbind(c(1, NaN, 3), c(Inf, 5, NA), c(NA, NA, NA)), c(0, 1, 2), c(0, 1), 0, 0,
      c(3, 3, DM,   3, 3, DM)),
    "a NaN exponent leaves pairs whose every |d| is 1, and makes the rest NaN" = list(
      rbind(c(0, 0), c(1, -1), c(1, 2)), c(1, 2), 0, NaN, 0,
      c(2, NaN)),
    "an ordinary NaN in a usable variable makes the sum NaN" = list(
      rbind(c(NaN, NA), c(1, 2)), 1, 0, 1, 0,
      NaN),
    "Chebyshev ignores a NaN difference but counts its variable: 0, not DBL_MAX" = list(
      rbind(c(NaN, NA), c(1, 2)), 1, 0, NULL, 0,
      0),
    "a zero difference under a negative exponent contributes +Inf" = list(
      rbind(c(1, 2), c(1, 5)), 1, 0, -1, 0,
      Inf),
    "Inf - Inf is NaN, a value, not a missing variable" = list(
      rbind(c(Inf, 1), c(Inf, 3)), 1, 0, 2, 0,
      NaN),
    "the scaling multiplies before it divides: 3 * 1e308 overflows" = list(
      rbind(c(1e308, 0, NA), c(0, 0, 5)), 1, 0, 1, 0,
      Inf),
    "the scaling multiplies before it divides: (5 * 1.1) / 3" = list(
      rbind(c(1.1, 0, 0, NA, NA), c(0, 0, 0, 0, 0)), 1, 0, 1, 0,
      (5 * 1.1) / 3),
    "no usable variable gives DBL_MAX whatever came in; a sum turns -0 into +0" = list(
      rbind(c(NA, 1), c(2, NA)), c(0, 1), c(1, 0), 1, c(5, NaN, -0, Inf),
      c(DM, NaN, 0, DM)),
    "NA in the incoming cell stays in the sum" = list(
      rbind(c(1, 2), c(1, 3)), 1, 0, 1, NA,
      NA),
    "a row can be donor and recipient at once: distance 0 to itself" = list(
      rbind(c(1, NA, 3), c(2, 2, 2)), c(0, 1, 0), c(0, 0), 2, 0,
      c(0, 3, 0,   0, 3, 0))
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    nd <- length(case[[2]])
    nr <- length(case[[3]])
    incoming <- rep_len(case[[5]], nd * nr)
    got <- if (is.null(case[[4]])) {
      dist_c_tscheb(case[[1]], case[[2]], case[[3]], dist = incoming)
    } else {
      dist_c_hot_deck(case[[1]], case[[2]], case[[3]], case[[4]], dist = incoming)
    }
    expect_same_doubles(got, case[[6]], label = name)
  }
  # The scaling case discriminates: dividing first would round the other way.
  expect_false((5 * 1.1) / 3 == 5 * (1.1 / 3))
  expect_false((5 * 1.1) / 3 == 1.1 * (5 / 3))
})

test_that("only exactly 1 and 2 take the shortcuts; every other exponent uses pow", {
  data <- rbind(c(0, 0), c(3, 1e10))
  for (p in c(1.0000001, 1 - 2^-53, 2 + 2^-51, 2 - 2^-52)) {
    got <- dist_c_hot_deck(data, 1, 0, p)
    expect_same_doubles(got, (2 * (0 + 3^p + 1e10^p)) / 2, label = format(p, digits = 17))
  }
  expect_false(dist_c_hot_deck(data, 1, 0, 1.0000001) == dist_c_hot_deck(data, 1, 0, 1))
  expect_false(dist_c_hot_deck(data, 1, 0, 2 + 2^-51) == dist_c_hot_deck(data, 1, 0, 2))
})

test_that("no variables give DBL_MAX everywhere", {
  data <- matrix(numeric(0), nrow = 3, ncol = 0)
  expect_same_doubles(dist_c_hot_deck(data, c(0, 1), c(2, 0, 1), 1, dist = rep(7, 6)), rep(DM, 6))
  expect_same_doubles(dist_c_hot_deck(data, c(0, 1), c(2, 0, 1), 3), rep(DM, 6))
  expect_same_doubles(dist_c_tscheb(data, c(0, 1), c(2, 0, 1)), rep(DM, 6))
})

test_that("no donors or no recipients write nothing", {
  for (counts in list(c(0, 2), c(2, 0), c(-1, 2), c(2, -3), c(0, 0))) {
    got <- dist_c_hot_deck(worked, c(0, 1), c(2, 3), 1, dist = c(7, -0, NA, NaN),
                           n_donors = counts[1], n_recipients = counts[2])
    expect_same_doubles(got, c(7, -0, NA, NaN), label = paste(counts, collapse = ", "))
    got <- dist_c_tscheb(worked, c(0, 1), c(2, 3), dist = c(7, -0, NA, NaN),
                         n_donors = counts[1], n_recipients = counts[2])
    expect_same_doubles(got, c(7, -0, NA, NaN), label = paste(counts, collapse = ", "))
  }
})

test_that("the plain R steps reproduce the worked example", {
  expect_same_doubles(dist_ref_hot_deck(worked, c(0, 1, 4), c(2, 3), 1, dist = rep(10, 6)),
                      c(25.5, 36, 27, DM, DM, DM))
  expect_same_doubles(dist_ref_hot_deck(worked, c(0, 1, 4), c(2, 3), 3),
                      c(136.5, 24, 201, DM, DM, DM))
  expect_same_doubles(dist_ref_tscheb(worked, c(0, 1, 4), c(2, 3)), c(4, 2, 4.5, DM, DM, DM))
})

# Random data full of the values that catch faults: NA and NaN side by side,
# infinities, signed zeros, ties, squares that overflow, subnormals; indices
# with repeats, rows both donor and recipient, rows without any value, and
# shapes that end blocks of donors early and span several tiles of donors and
# of recipients.
dist_random_data <- function(nrow, ncol, na_rate, complete_rows = 0L) {
  pool <- c(0, -0, 1, -1, 2, 0.5, 3, 1e300, -1e300, 1e-300, 5e-324, Inf, -Inf, NaN)
  v <- ifelse(runif(nrow * ncol) < 0.7, round(rnorm(nrow * ncol), 2),
              sample(pool, nrow * ncol, replace = TRUE))
  data <- matrix(v, nrow, ncol)
  if (ncol > 0) {
    holes <- which(runif(nrow * ncol) < na_rate)
    holes <- holes[(holes - 1L) %% nrow >= complete_rows]
    data[holes] <- NA
    if (nrow > complete_rows) data[nrow, ] <- NA # one row without any value
  }
  data
}

dist_random_incoming <- function(n, kind) {
  switch(kind,
         zero = double(n),
         plain = round(rnorm(n), 3),
         special = sample(c(0, -0, 1.5, -2, 1e308, DM, Inf, -Inf, NaN, NA), n, replace = TRUE))
}

dist_check_random <- function(shape, ps, seed, kinds = c("zero", "plain", "special")) {
  set.seed(seed)
  with(shape, {
    data <- dist_random_data(nrow, ncol, na_rate, complete_rows)
    pick <- if (complete_rows > 0) seq_len(complete_rows) - 1L else seq_len(nrow) - 1L
    donors <- sample(pick, nd, replace = TRUE)
    recipients <- sample(seq_len(nrow) - 1L, nr, replace = TRUE)
    recipients[1] <- nrow - 1L
    for (kind in kinds) {
      incoming <- dist_random_incoming(nd * nr, kind)
      loose <- dist_is_na(incoming)
      for (p in ps) {
        label <- sprintf("%s, p = %s, incoming %s, seed %d", name, format(p, digits = 17),
                         kind, seed)
        expect_same_doubles(dist_c_hot_deck(data, donors, recipients, p, dist = incoming),
                            dist_ref_hot_deck(data, donors, recipients, p, dist = incoming),
                            loose = loose, label = label)
      }
      expect_same_doubles(dist_c_tscheb(data, donors, recipients, dist = incoming),
                          dist_ref_tscheb(data, donors, recipients),
                          label = sprintf("%s, Chebyshev, incoming %s, seed %d", name, kind,
                                          seed))
    }
  })
}

all_p <- c(1, 2, 3, 0.5, 0, -1, -0.5, NaN, Inf, -Inf, 1.0000001, 2 + 2^-51)
# R's ^ is the platform's pow, bit for bit, except where R routes it through
# long double (Windows).
dist_p_for <- function(ps) {
  if (.Platform$OS.type == "windows") ps[ps %in% c(1, 2)] else ps
}

test_that("the entries match the plain R steps bit for bit on random data", {
  shapes <- list(
    list(name = "tiny",              nrow = 6,    ncol = 3,    nd = 5,    nr = 4,  na_rate = 0.2,  complete_rows = 0),
    list(name = "one block and one", nrow = 40,   ncol = 5,    nd = 33,   nr = 17, na_rate = 0.15, complete_rows = 0),
    list(name = "two full blocks",   nrow = 80,   ncol = 9,    nd = 64,   nr = 20, na_rate = 0.1,  complete_rows = 0),
    list(name = "one variable",      nrow = 50,   ncol = 1,    nd = 31,   nr = 10, na_rate = 0.3,  complete_rows = 0),
    list(name = "many NA",           nrow = 60,   ncol = 13,   nd = 70,   nr = 30, na_rate = 0.5,  complete_rows = 0),
    list(name = "complete donors",   nrow = 120,  ncol = 11,   nd = 100,  nr = 25, na_rate = 0.2,  complete_rows = 96),
    list(name = "no variables",      nrow = 20,   ncol = 0,    nd = 5,    nr = 5,  na_rate = 0,    complete_rows = 0)
  )
  for (i in seq_along(shapes)) dist_check_random(shapes[[i]], dist_p_for(all_p), seed = i)
})

test_that("the entries match the plain R steps across tiles of donors and recipients", {
  shapes <- list(
    list(name = "wide rows",         nrow = 30,   ncol = 1000, nd = 70,   nr = 70,  na_rate = 0.1, complete_rows = 0),
    list(name = "many donors",       nrow = 1200, ncol = 12,   nd = 1100, nr = 3,   na_rate = 0.1, complete_rows = 0),
    list(name = "wide, complete",    nrow = 200,  ncol = 600,  nd = 40,   nr = 150, na_rate = 0.1, complete_rows = 20)
  )
  for (i in seq_along(shapes)) {
    dist_check_random(shapes[[i]], dist_p_for(c(1, 2, 3)), seed = 100 + i, kinds = "special")
  }
})

test_that("two calls on fresh copies of the same arguments agree", {
  set.seed(7)
  data <- dist_random_data(50, 7, 0.2)
  donors <- sample(0:49, 40, replace = TRUE)
  recipients <- sample(0:49, 12)
  for (p in c(1, 2, 2.5)) {
    expect_same_doubles(dist_c_hot_deck(data, donors, recipients, p),
                        dist_c_hot_deck(data, donors, recipients, p))
  }
  expect_same_doubles(dist_c_tscheb(data, donors, recipients),
                      dist_c_tscheb(data, donors, recipients))
})

test_that("scratch that cannot be had is an R error, raised before anything is written", {
  # Some 500 GB of scratch for rows of 2^31 - 1 variables: refused at once
  # where the kernel refuses obvious overcommits; nothing of the data is read
  # before the refusal.
  mode <- "/proc/sys/vm/overcommit_memory"
  skip_if_not(file.exists(mode) && readLines(mode, warn = FALSE) %in% c("0", "2"),
              "the heap may promise memory that it does not have")
  huge <- .Machine$integer.max
  for (entry in c("c_dist_hot_deck", "c_dist_hot_deck_tscheb")) {
    args <- list(entry, dist = 7, data = 0, nrow = 1L, ncol = huge, donors = 0L,
                 recipients = 0L, n_donors = 1L, n_recipients = 1L)
    if (entry == "c_dist_hot_deck") args$p <- 1
    expect_error(do.call(.C, c(args, NAOK = TRUE, PACKAGE = "Zelbrant")),
                 sprintf("%s: cannot allocate scratch memory", entry), fixed = TRUE)
  }
})

# Counted matching columns: a nominal variable spans several indicator
# columns, of which only the first counts as a variable.
ref_counted <- function(x, count, donors, recipients, method, p = 1) {
  cell <- matrix(0, length(donors), length(recipients))
  m <- cell
  e <- switch(method, absolute = 1, squared = 2, power = p, chebyshev = NA)
  term <- if (isTRUE(e == 1)) abs else if (isTRUE(e == 2)) function(d) d * d else function(d) abs(d)^e
  for (k in seq_len(ncol(x))) {
    step <- dist_ref_step(x, donors, recipients, k)
    use <- !step$miss
    if (method == "chebyshev") {
      up <- abs(step$d) > cell & use
      up[is.na(up)] <- FALSE
      cell[up] <- abs(step$d)[up]
    } else {
      cell[use] <- cell[use] + term(step$d[use])
    }
    m[use] <- m[use] + count[k]
  }
  if (method != "chebyshev") cell <- (sum(count) * cell) / m
  cell[m == 0] <- .Machine$double.xmax
  as.vector(cell)
}

test_that("counted distances follow the entries' arithmetic, with counts in place of columns", {
  set.seed(11)
  metrics <- list(list("absolute"), list("squared"), list("power", 3), list("power", 0.5),
                  list("chebyshev"))
  for (it in 1:30) {
    n <- sample(2:12, 1L)
    q <- sample(1:6, 1L)
    x <- matrix(round(rnorm(n * q), 1), n, q)
    x[sample(length(x), length(x) %/% 4)] <- NA
    if (it %% 3 == 0) x[sample(length(x), 2L)] <- c(NaN, Inf)
    count <- sample(0:1, q, replace = TRUE)
    d <- sample(n, sample(1:n, 1L)) - 1L
    r <- sample(n, sample(1:n, 1L)) - 1L
    for (mt in metrics) {
      p <- if (length(mt) > 1L) mt[[2]] else 1
      got <- as.vector(.nat_dist(x, d, r, mt[[1]], p, count = count))
      expect_same_doubles(got, ref_counted(x, count, d, r, mt[[1]], p), label = paste(it, mt[[1]], p))
      # with every count 1, the counted routine is the entries, bit for bit
      one <- .Call(C_dist_counted$address, x, rep(1L, q), as.integer(d), as.integer(r),
                   mt[[1]] == "chebyshev", switch(mt[[1]], absolute = 1, squared = 2, chebyshev = 1, p))
      expect_same_doubles(as.vector(one), as.vector(.nat_dist(x, d, r, mt[[1]], p)), label = paste(it, mt[[1]]))
    }
  }
})

test_that("mixed matching variables give Gower-style distances, each variable counted once", {
  d <- data.frame(y = c(NA, 2, 3, NA, 5, 6, NA, 8),
                  num = c(1.5, NA, 3.1, 0.2, 2.2, NA, 4.4, 1.0),
                  int = c(3L, 1L, NA, 2L, 2L, 5L, 1L, 4L),
                  lgl = c(TRUE, FALSE, NA, TRUE, TRUE, FALSE, FALSE, TRUE),
                  day = as.Date("2020-01-01") + c(0, 40, 9, NA, 300, 12, 77, 5),
                  ord = factor(c("lo", "hi", "mid", "lo", NA, "hi", "mid", "mid"),
                               levels = c("lo", "mid", "hi", "top"), ordered = TRUE),
                  fac = factor(c("a", "b", NA, "c", "a", "b", "b", "c"), levels = c("z", "a", "b", "c")),
                  chr = c("u", "v", "u", NA, "w", "u", NA, "v"), stringsAsFactors = FALSE)
  vars <- names(d)[-1]
  # Gower: numbers over their sd, ranks over levels - 1, nominal 0 or 1;
  # rescaled to all variables over those both rows have
  gower <- function(i, j, method, p, w) {
    t <- vapply(vars, function(v) {
      a <- d[[v]][i]
      b <- d[[v]][j]
      if (is.na(a) || is.na(b)) return(NA_real_)
      g <- if (is.ordered(d[[v]])) abs(as.integer(a) - as.integer(b)) / (nlevels(d[[v]]) - 1)
           else if (is.factor(d[[v]]) || is.character(d[[v]])) as.double(a != b)
           else abs(as.double(a) - as.double(b)) / sd(as.double(d[[v]]), na.rm = TRUE)
      w[[v]] * g
    }, 1)
    t <- t[w > 0]
    if (all(is.na(t))) return(.Machine$double.xmax)
    if (method == "chebyshev") return(max(t, na.rm = TRUE))
    e <- switch(method, absolute = 1, squared = 2, power = p)
    sum(t^e, na.rm = TRUE) * length(t) / sum(!is.na(t))
  }
  for (case in list(list("absolute", 1, NULL), list("squared", 2, NULL), list("power", 3, NULL),
                    list("chebyshev", 1, NULL), list("absolute", 1, c(2, 1, 0.5, 1, 3, 1, 0)),
                    list("squared", 2, c(1, 0, 1, 2, 1, 0.5, 1)))) {
    w <- if (is.null(case[[3]])) rep(1, length(vars)) else case[[3]]
    names(w) <- vars
    a <- donor_check(d, "y", vars, case[[1]], if (case[[1]] == "power") case[[2]], case[[3]], "sd", NULL)
    s <- donor_build(d, a)
    got <- .nat_dist(s$x, 0:7, 0:7, case[[1]], case[[2]], count = s$count)
    want <- outer(1:8, 1:8, Vectorize(function(i, j) gower(i, j, case[[1]], case[[2]], w)))
    expect_equal(unname(got), want, tolerance = 1e-12, label = paste(case[[1]], toString(case[[3]])))
  }
})
