# Random hot deck within imputation cells: 10^6 rows, 100 cells, three
# variables with 10% missing each, against simputation::impute_rhd() and
# VIM::hotdeck() on the same data; then m = 10 imputations against one, and
# the k-nearest and random-ties paths of hotdeck_nn().
#
# Usage: Rscript bench/hotdeck-random.R

.f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
source(file.path(dirname(normalizePath(.f)), "common.R"))

cells_data <- function(n, cells, seed) {
  set.seed(seed)
  d <- data.frame(g = sample.int(cells, n, TRUE), a = rnorm(n), b = rnorm(n), c = rnorm(n))
  for (v in c("a", "b", "c")) d[[v]][sample.int(n, n %/% 10)] <- NA
  d
}

n <- scaled(1e6, 1e5)
d <- cells_data(n, 100L, 1L)
nrec <- sum(!complete.cases(d))
workload(sprintf("random hot deck, %d rows, 100 cells, 3 variables", n),
         sprintf("10%% missing per variable, %d recipients; srswr, m = 1", nrec))
semantics("Zelbrant draws one donor per recipient among the rows of its cell observed in every ",
          "variable it misses, so a row's values stay together; simputation::impute_rhd() ",
          "(pool = \"complete\") draws from the rows complete in all three; VIM::hotdeck() ",
          "fills each variable on its own from a random sort within the cell. All fill every cell.")
z1 <- timed("Zelbrant hotdeck_random()", function() hotdeck_random(d, by = "g", seed = 1))
check("every missing cell filled", !anyNA(z1$value))
target(z1, budget(0.3), 1, why = "the fixed costs of the data-set layer (missing cells, donor pools, transfer) come to about 0.25 s")
if (have("simputation")) {
  sp <- timed("simputation::impute_rhd()", function() simputation::impute_rhd(d, a + b + c ~ g), reps = 3L)
  target(z1, sp, 10, why = "Zelbrant's time is mostly the fixed costs of the data-set layer (missing cells, donor pools, the transfer, the record), not the draws")
} else missing_peer("simputation")
if (have("VIM")) {
  vh <- timed("VIM::hotdeck(domain_var = \"g\")", function() {
    VIM::hotdeck(d, variable = c("a", "b", "c"), domain_var = "g", imp_var = FALSE)
  }, reps = 3L)
  target(z1, vh, 10, why = "Zelbrant's time is mostly the fixed costs of the data-set layer (missing cells, donor pools, the transfer, the record), not the draws")
} else missing_peer("VIM")

for (sel in c("srswor", "abb")) {
  timed(sprintf("Zelbrant hotdeck_random(selection = \"%s\")", sel),
        function() hotdeck_random(d, by = "g", selection = sel, seed = 1))
}
w <- runif(n)
timed("Zelbrant hotdeck_random(selection = \"weighted\")",
      function() hotdeck_random(d, by = "g", selection = "weighted", weights = w, seed = 1))

workload(sprintf("multiple imputation, %d rows, 100 cells, m = 10", n),
         "the same data; the donor pools are set up once for all imputations")
z10 <- timed("Zelbrant hotdeck_random(m = 10)", function() hotdeck_random(d, by = "g", m = 10, seed = 1),
             units = 10, unit_name = "imputation", reps = 3L)
z1u <- z1
z1u$contender <- "Zelbrant hotdeck_random(m = 1)"
target(z10, z1u, 1, label = "m = 10 within 10 x m = 1",
       why = "each imputation draws and records its own donors; only the pools are shared")

nk <- scaled(20000L, 5000L)
set.seed(2)
e <- data.frame(x1 = sample(1:5, nk, TRUE), x2 = sample(1:5, nk, TRUE), x3 = round(runif(nk), 1), y = rnorm(nk))
e$y[sample.int(nk, nk %/% 5)] <- NA
workload(sprintf("k nearest donors, %d rows, 3 coarse matching variables", nk),
         sprintf("%d recipients, %d donors; brute force over every pool", nk %/% 5, nk - nk %/% 5))
semantics("k = 1 with ties = \"first\" is the exact nearest-neighbour search; k = 5 and ",
          "ties = \"random\" go through the per-recipient draw")
n1 <- timed("Zelbrant hotdeck_nn()", function() hotdeck_nn(e, "y"))
tr <- timed("Zelbrant hotdeck_nn(ties = \"random\")", function() hotdeck_nn(e, "y", ties = "random", seed = 1))
k5 <- timed("Zelbrant hotdeck_nn(k = 5)", function() hotdeck_nn(e, "y", k = 5, seed = 1))
ratio_info(k5, n1, why = "what the draw among the k nearest costs beside the exact search")
if (have("VIM")) {
  vk <- timed("VIM::kNN(k = 5)", function() VIM::kNN(e, "y", dist_var = c("x1", "x2", "x3"), k = 5, imp_var = FALSE),
              reps = 3L)
  ratio_info(k5, vk, why = "VIM::kNN(k = 5) aggregates the five neighbours' values; Zelbrant draws one of them")
} else missing_peer("VIM")

finish()
