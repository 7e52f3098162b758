# Imputation-aware replicate variances: each replicate's imputation against
# what its weights allow, the variances against a plain loop over the
# replicates, the adjusted jackknife against its formula, and the same
# results for every thread count and plan.

skip_if_not_installed("survey")
suppressPackageStartupMessages(library(survey))

# Two cells of six rows, three of them missing y; four bootstrap replicates
# whose multiplicities leave some donors out (weight 0).
fixture <- function() {
  data.frame(y = c(1, 2, NA, 4, NA, NA, 10, NA, 30, 40, NA, 60),
             cell = rep(c("a", "b"), each = 6),
             x = c(3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8),
             pw = c(1, 2, 1, 3, 1, 1, 2, 2, 1, 1, 4, 1))
}
mult <- cbind(c(2, 0, 1, 1, 1, 1, 0, 1, 2, 1, 1, 1),
              c(0, 1, 2, 1, 1, 1, 1, 1, 0, 2, 1, 1),
              c(1, 1, 1, 0, 2, 1, 1, 0, 1, 1, 1, 2),
              c(1, 2, 0, 0, 1, 1, 2, 1, 0, 0, 1, 1))
boot_design <- function(d = fixture()) {
  svrepdesign(data = d, repweights = mult, weights = ~pw, type = "bootstrap", combined.weights = FALSE)
}

test_that("each replicate draws only donors of its cell with positive replicate weight", {
  d <- fixture()
  des <- boot_design(d)
  for (sel in c("srswr", "weighted")) {
    ri <- replicate_imputation(des, hotdeck_random, variables = "y", by = "cell", selection = sel, seed = 3)
    # the full sample is the plain call
    plain <- if (sel == "weighted") {
      hotdeck_random(d, "y", "cell", selection = sel, survey_weights = d$pw, seed = 3)
    } else hotdeck_random(d, "y", "cell", seed = 3)
    expect_equal(ri$design$variables$y, plain$y)
    cell <- ri$cells$y
    expect_equal(cell$rows, which(is.na(d$y)))
    for (r in 1:4) {
      dn <- cell$donor[, r]
      expect_true(all(mult[dn, r] > 0))
      expect_true(all(!is.na(d$y[dn])))
      expect_equal(d$cell[dn], d$cell[cell$rows])
    }
    # the replicate's draws are the plain weighted call with its stream
    seeds <- replicate_seeds(ri$seed, 4L)
    for (more in list(list(), list(donor_limit = 1, donors = "complete"))) {
      # a limit of 1 leaves cells without a donor where weight-0 donors are many
      ri <- suppressWarnings(do.call(replicate_imputation, c(list(des, hotdeck_random, variables = "y",
                                                                  by = "cell", selection = sel, seed = 3), more)))
      for (r in 1:4) {
        w <- if (sel == "weighted") mult[, r] * d$pw else mult[, r]
        again <- suppressWarnings(do.call(hotdeck_random, c(list(d, "y", "cell", selection = "weighted",
                                                                 survey_weights = w, seed = seeds[r]), more)))
        expect_equal(again$y[ri$cells$y$rows], d$y[ri$cells$y$donor[, r]])
      }
    }
  }
})

test_that("the other donor methods impute each replicate with its weights", {
  d <- fixture()
  des <- boot_design(d)
  cases <- list(list(hotdeck_nn, list(variables = "y", match_on = "x", by = "cell")),
                list(hotdeck_nn, list(variables = "y", match_on = "x", k = 2)),
                list(hotdeck_pmm, list(variables = "y", match_on = "x", k = 2)),
                list(hotdeck_alloc, list(variables = "y", match_on = "x", by = "cell")))
  for (case in cases) {
    ri <- do.call(replicate_imputation, c(list(des, case[[1L]], seed = 4), case[[2L]]))
    plain <- do.call(case[[1L]], c(list(d, survey_weights = d$pw, seed = 4), case[[2L]]))
    expect_equal(ri$design$variables$y, plain$y)
    seeds <- replicate_seeds(ri$seed, 4L)
    cell <- ri$cells$y
    for (r in 1:4) {
      expect_true(all(mult[cell$donor[, r], r] > 0))
      again <- do.call(case[[1L]], c(list(d, survey_weights = mult[, r] * d$pw, seed = seeds[r]), case[[2L]]))
      expect_equal(again$y[cell$rows], d$y[cell$donor[, r]])
    }
  }
})

test_that("a replicate pool without donors keeps the cells of positive weight missing", {
  d <- fixture()
  m <- mult
  m[c(7, 9, 10, 12), 2] <- 0 # no donor of cell b in replicate 2
  m[8, 2] <- 0               # recipient 8 weighs nothing there: keeps its full-sample donor
  des <- svrepdesign(data = d, repweights = m, weights = ~pw, type = "bootstrap", combined.weights = FALSE)
  expect_warning(ri <- replicate_imputation(des, hotdeck_random, variables = "y", by = "cell", seed = 1),
                 "1 imputed cells of positive replicate weight found no donor in 1 replicate")
  cell <- ri$cells$y
  full <- ri$imputation$columns$y
  expect_equal(cell$donor[cell$rows == 8, 2], full$donor[full$rows == 8])
  expect_true(is.na(cell$donor[cell$rows == 11, 2]))
  expect_warning(v <- svymean(~y, ri), "1 replicates gave NA")
})

# The completed data of replicate r and its weights, built by hand.
hand_replicates <- function(ri, d) {
  cell <- ri$cells$y
  lapply(seq_len(ncol(mult)), function(r) {
    d$y[cell$rows] <- d$y[cell$donor[, r]]
    list(data = d, w = mult[, r] * d$pw)
  })
}
svr <- function(des, thetas, coef) {
  centre <- if (isTRUE(des$mse)) coef else colMeans(thetas)
  des$scale * crossprod(sweep(thetas, 2, centre) * sqrt(des$rscales))
}

test_that("variances are those of the replicates' estimates on their completed data", {
  d <- fixture()
  des <- boot_design(d)
  for (mse in c(FALSE, TRUE)) {
    des$mse <- mse
    ri <- replicate_imputation(des, hotdeck_random, variables = "y", by = "cell", seed = 7)
    reps <- hand_replicates(ri, d)
    full <- ri$design$variables
    mean_r <- cbind(vapply(reps, function(p) sum(p$w * p$data$y) / sum(p$w), 0))
    total_r <- cbind(vapply(reps, function(p) sum(p$w * p$data$y), 0))
    coef_r <- t(vapply(reps, function(p) coef(lm(y ~ x, p$data, weights = p$w)), numeric(2)))
    m <- svymean(~y, ri)
    expect_equal(unname(coef(m)), sum(d$pw * full$y) / sum(d$pw))
    expect_equal(unname(as.matrix(vcov(m))), unname(svr(des, mean_r, coef(m))))
    t <- svytotal(~y, ri)
    expect_equal(unname(as.matrix(vcov(t))), unname(svr(des, total_r, coef(t))))
    f <- svyglm(y ~ x, ri)
    expect_equal(coef(f), coef(svyglm(y ~ x, ri$design)))
    expect_equal(as.vector(vcov(f)), as.vector(svr(des, coef_r, coef(f))), tolerance = 1e-10)
    w <- withReplicates(ri, function(w, data) sum(w * data$y) / sum(w))
    expect_equal(as.vector(vcov(w)), as.vector(vcov(m)))
    # the naive variance differs: it ignores the re-imputation
    expect_false(isTRUE(all.equal(vcov(svymean(~y, ri$design)), vcov(m))))
  }
  # quantiles: survey's rule on every replicate's completed data
  ri <- replicate_imputation(des, hotdeck_random, variables = "y", by = "cell", seed = 7)
  reps <- hand_replicates(ri, d)
  q_r <- cbind(vapply(reps, function(p) {
    p$data$w <- p$w
    one <- svydesign(~1, weights = ~w, data = p$data[p$w > 0, ])
    coef(svyquantile(~y, one, 0.5, ci = FALSE))
  }, 0))
  q <- svyquantile(~y, ri, 0.5)
  expect_equal(unname(SE(q)), sqrt(drop(svr(des, q_r, q$y[1, 1]))))
})

test_that("mean imputation and the sequential hot deck keep each replicate's values", {
  d <- fixture()
  des <- boot_design(d)
  ri <- replicate_imputation(des, impute_mean, variables = "y", by = "cell")
  miss <- which(is.na(d$y))
  for (r in 1:4) {
    w <- mult[, r] * d$pw
    ok <- !is.na(d$y)
    cm <- vapply(c("a", "b"), function(g) sum((w * d$y)[ok & d$cell == g]) / sum(w[ok & d$cell == g]), 0)
    expect_equal(replicate_data(ri, r)$y[miss], unname(cm[d$cell[miss]]))
  }
  expect_equal(ri$design$variables$y, impute_mean(d, "y", by = "cell", survey_weights = d$pw)$y)
  # a first cell of a class whose rows above weigh 0 in a replicate stays missing there
  rs <- suppressWarnings(replicate_imputation(des, hotdeck_seq, variables = "y", by = "cell"))
  for (r in 1:4) {
    plain <- suppressWarnings(hotdeck_seq(d, "y", by = "cell", survey_weights = mult[, r] * d$pw))
    expect_equal(replicate_data(rs, r)$y[miss], ifelse(mult[miss, r] > 0 | !is.na(plain$y[miss]),
                                                      plain$y[miss], rs$design$variables$y[miss]))
  }
  expect_equal(unname(as.matrix(vcov(svymean(~y, ri)))),
               unname(svr(des, cbind(vapply(1:4, function(r) {
                 sum(mult[, r] * d$pw * replicate_data(ri, r)$y) / sum(mult[, r] * d$pw)
               }, 0)), coef(svymean(~y, ri)))))
})

test_that("the adjusted jackknife shifts each imputed value by its cell's change of mean", {
  d <- fixture()
  des <- as.svrepdesign(svydesign(~1, weights = ~pw, data = d), type = "JK1")
  for (sel in c("srswr", "weighted")) {
    ri <- replicate_imputation(des, hotdeck_random, variables = "y", by = "cell", selection = sel,
                               adjust = "rao-shao", seed = 2)
    full <- ri$design$variables$y
    miss <- which(is.na(d$y))
    W <- weights(des, "analysis")
    for (r in c(1, 5, 9)) {
      w0 <- if (sel == "weighted") d$pw else rep(1, 12)
      wr <- if (sel == "weighted") W[, r] else W[, r] / d$pw
      cm <- function(w, g) {
        ok <- !is.na(d$y) & d$cell == g
        sum(w[ok] * d$y[ok]) / sum(w[ok])
      }
      want <- full
      for (i in miss) want[i] <- full[i] + cm(wr, d$cell[i]) - cm(w0, d$cell[i])
      expect_equal(replicate_data(ri, r)$y, want)
    }
    m <- svymean(~y, ri)
    th <- cbind(vapply(seq_len(ncol(W)), function(r) {
      y <- replicate_data(ri, r)$y
      sum(W[, r] * y) / sum(W[, r])
    }, 0))
    expect_equal(unname(as.matrix(vcov(m))), unname(svr(des, th, coef(m))))
  }
})

test_that("results are the same for any thread count and under a plan", {
  d <- fixture()
  des <- boot_design(d)
  one <- replicate_imputation(des, hotdeck_random, variables = "y", by = "cell", seed = 5, threads = 1)
  two <- replicate_imputation(des, hotdeck_random, variables = "y", by = "cell", seed = 5, threads = 2)
  expect_identical(two$cells, one$cells)
  skip_if_not_installed("future")
  skip_if_not_installed("future.apply")
  skip_on_os("windows")
  old <- future::plan(future::multicore, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  old_cost <- .plan_cost$overhead
  .plan_cost$overhead <- -Inf # far too small to pay for a plan: send it anyway
  on.exit(.plan_cost$overhead <- old_cost, add = TRUE)
  planned <- replicate_imputation(des, hotdeck_random, variables = "y", by = "cell", seed = 5)
  expect_identical(planned$cells, one$cells)
  expect_identical(planned$design$variables, one$design$variables)
})

test_that("bad arguments are refused, naming the argument", {
  d <- fixture()
  des <- boot_design(d)
  sd <- svydesign(~1, weights = ~pw, data = d)
  jk <- as.svrepdesign(sd, type = "JK1")
  d$s <- letters[1:12]
  jk_s <- as.svrepdesign(svydesign(~1, weights = ~pw, data = d), type = "JK1")
  cases <- list(
    list(quote(replicate_imputation(d, hotdeck_random, variables = "y")), "`design` must be a survey design"),
    list(quote(replicate_imputation(sd, hotdeck_random, variables = "y")), "`type` must be a replicate type"),
    list(quote(replicate_imputation(des, hotdeck_random, type = "JK1")), "`type` must be NULL"),
    list(quote(replicate_imputation(des, hotdeck_random, replicate_args = 3)), "`replicate_args` must be a list"),
    list(quote(replicate_imputation(des, mean_fill)), "`method` must be an imputation function"),
    list(quote(replicate_imputation(des, hotdeck_nn, variables = "y", selection = "srswr")),
         "`selection` is not an argument of `hotdeck_nn()`"),
    list(quote(replicate_imputation(des, hotdeck_random, "y")), "`...` must be arguments of `hotdeck_random"),
    list(quote(replicate_imputation(des, hotdeck_random, survey_weights = "pw")), "`survey_weights` must be left out"),
    list(quote(replicate_imputation(des, method = hotdeck_random, m = 2)), "`m` must be left out"),
    list(quote(replicate_imputation(des, hotdeck_random, selection = "abb")), "`selection` must be \"srswr\""),
    list(quote(replicate_imputation(des, hotdeck_random, adjust = "x")), "`adjust` must be one of"),
    list(quote(replicate_imputation(des, hotdeck_random, adjust = "rao-shao")), "unless the design is a jackknife"),
    list(quote(replicate_imputation(jk, hotdeck_random, "y" ~ 1, adjust = "rao-shao")), "`...` must be"),
    list(quote(replicate_imputation(jk, hotdeck_random, variables = "y", donor_limit = 1, adjust = "rao-shao")),
         "finite `donor_limit`"),
    list(quote(replicate_imputation(jk_s, hotdeck_random, variables = "s", adjust = "rao-shao")),
         "column \"s\", a character vector")
  )
  for (case in cases) {
    expect_error(suppressWarnings(eval(case[[1L]])), case[[2L]], fixed = TRUE, class = "zelbrant_error")
  }
  expect_warning(replicate_imputation(jk, hotdeck_random, variables = "y", seed = 1), "overstate")
})

test_that("a design altered by hand is refused before any imputation, naming `design`", {
  des <- boot_design()
  altered <- function(field, value) {
    des[field] <- list(value)
    des
  }
  cases <- list(
    list("pweights", NULL, "sampling weights (`$pweights`)"),
    list("pweights", -des$pweights, "sampling weights (`$pweights`)"),
    list("pweights", new.env(), "sampling weights (`$pweights`)"),
    list("repweights", NULL, "replicate weights (`$repweights`)"),
    list("repweights", data.frame(f = factor(c("a", NA, "b"))), "replicate weights (`$repweights`)"),
    list("repweights", mult[-1, ], "replicate weights (`$repweights`)"),
    list("repweights", mult * NA, "replicate weights (`$repweights`)"),
    list("type", character(), "type (`$type`)"),
    list("scale", NA_real_, "`$scale`"),
    list("rscales", c(1, 1), "`$rscales`"),
    list("mse", NA, "`$mse`"),
    list("variables", NULL, "data (`$variables`)")
  )
  for (case in cases) {
    expect_error(replicate_imputation(altered(case[[1L]], case[[2L]]), hotdeck_random, variables = "y",
                                      by = "cell", seed = 1),
                 case[[3L]], fixed = TRUE, class = "zelbrant_error", label = case[[1L]])
  }
  cd <- as.svrepdesign(svydesign(~1, weights = ~pw, data = fixture()), type = "JK1", compress = TRUE)
  cd$repweights$index <- cd$repweights$index + 100L
  expect_error(replicate_imputation(cd, hotdeck_random, variables = "y", by = "cell", adjust = "rao-shao"),
               "replicate weights index", class = "zelbrant_error")
})
