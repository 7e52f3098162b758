# Standard errors that include the imputation, on the survey package's
# stratified sample of California schools (needs the survey package).
library(Zelbrant)
library(survey)
data(api, package = "survey")

# A quarter of api00 missing at random within each school type (stratum).
set.seed(1)
api <- apistrat
for (s in levels(api$stype)) {
  rows <- which(api$stype == s)
  api$api00[sample(rows, round(length(rows) / 4))] <- NA
}
des <- svydesign(~1, strata = ~stype, weights = ~pw, data = api)

# The random hot deck within strata, once with the sampling weights and
# again in each of 100 bootstrap replicates with that replicate's weights.
boot <- as.svrepdesign(des, type = "bootstrap", replicates = 100)
ri <- replicate_imputation(boot, hotdeck_random, variables = "api00", by = "stype", seed = 1)
ri

# The naive standard errors take the imputed values as observed
# (`ri$design`); the imputation-aware ones come from `ri`.
c(naive = SE(svymean(~api00, ri$design)), imputation_aware = SE(svymean(~api00, ri)))
rbind(naive = SE(svyglm(api00 ~ ell, ri$design)), imputation_aware = SE(svyglm(api00 ~ ell, ri)))

# The adjusted jackknife (Rao and Shao) shifts the imputed values in each
# replicate instead of imputing again.
jk <- replicate_imputation(as.svrepdesign(des, type = "JKn"), hotdeck_random, variables = "api00",
                           by = "stype", adjust = "rao-shao", seed = 1)
c(naive = SE(svymean(~api00, jk$design)), rao_shao = SE(svymean(~api00, jk)))
