# Imputing R's airquality data by each of Zelbrant's methods.
library(Zelbrant)

# 153 days of New York air quality, May to September 1973: Ozone is missing
# on 37 days, Solar.R on 7.
colSums(is.na(airquality))

# Nearest-neighbour hot deck: each incomplete day takes the values it misses
# from the nearest day that has them (donors = "complete" would take only
# complete days). Wind, Temp, Month and Day lie on different scales, so they
# are divided by their standard deviations first (the default).
nn <- hotdeck_nn(airquality)
head(nn)
attr(nn, "imputation")
head(imputation(nn))

# Each day may serve at most one incomplete day, which are served in
# a random order that the seed makes reproducible; and donors only from the
# same month.
nn1 <- hotdeck_nn(airquality, donor_limit = 1, order = "random", seed = 1)
donors <- with(imputation(nn1), donor[!duplicated(row)])
c(recipients = length(donors), distinct_donors = length(unique(donors)))
nn_month <- hotdeck_nn(airquality, variables = c("Ozone", "Solar.R"), by = "Month")
head(imputation(nn_month))

# The same as a formula, with flag columns that travel with the rows, and a
# summary of the cells and donors.
f <- hotdeck_nn(airquality, Ozone + Solar.R ~ Wind + Temp | Month, flags = TRUE)
head(f[order(f$Temp), c("Ozone", "Ozone_imp", "Temp")])
summary(attr(f, "imputation"))

# Hot deck by donor allocation: 111 complete days of capacity 1 are shared
# out among the 42 incomplete days. Vogel's method wants equal totals, so a
# dummy recipient takes up the 69 spare units.
vogel <- hotdeck_alloc(airquality, heuristic = "vogel", donors = "complete")
attr(vogel, "imputation")
mm <- hotdeck_alloc(airquality, capacity = 2)
summary(mm$Ozone)

# Random hot deck within months: each incomplete day takes a donor drawn at
# random from its month; the seed makes the draws reproducible. The nearest-
# neighbour hot deck can draw too, among the five nearest days.
rh <- hotdeck_random(airquality, by = "Month", seed = 1)
attr(rh, "imputation")
k5 <- hotdeck_nn(airquality, scale = "sd", k = 5, seed = 1)
head(imputation(k5))

# Multiple imputation: 20 draws by the approximate Bayesian bootstrap, and a
# regression pooled over them by Rubin's rules when mice is installed.
mi <- hotdeck_random(airquality, variables = c("Ozone", "Solar.R"), by = "Month",
                     selection = "abb", m = 20, seed = 1)
mi
head(complete_mi(mi, "long"))
if (requireNamespace("mice", quietly = TRUE)) {
  fits <- with(as_mids(mi), lm(Ozone ~ Wind + Temp))
  summary(mice::pool(fits))
}

# Sequential hot deck: a missing day takes the last observed value before it,
# over the whole season or within each month (a month that starts with a
# missing Ozone gets a start value).
sq <- hotdeck_seq(airquality)
head(sq)
sq_month <- hotdeck_seq(airquality, variables = c("Ozone", "Solar.R"), by = "Month",
                        start = list(0L, 0L))
head(imputation(sq_month))

# Mean imputation; Ozone and Solar.R are integers and keep their type.
mean_filled <- impute_mean(airquality)
mean_filled[c(5, 6, 10, 11), ]
sapply(mean_filled, class)

# Observed against imputed values, per variable.
plot_imputation(nn)
plot_imputation(sq, "Ozone", col = c("grey50", "blue"))
