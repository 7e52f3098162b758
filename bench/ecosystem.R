# What the entry and exit of the whole-data-set methods cost: the same fill
# of 10^6 rows as a data frame, a keyed data.table and a grouped tibble (NaN
# taken as missing, the data.table rebuilt with its key, the groups kept),
# with flag columns, and the check of the record against its data. The
# targets are on the overhead; data.table::nafill() and tidyr::fill() on the
# same data are shown for reference (the fill itself is bench/seqfill.R's).
#
# Usage: Rscript bench/ecosystem.R

.f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
source(file.path(dirname(normalizePath(.f)), "common.R"))

n <- scaled(1e6, 1e5)
set.seed(1)
d <- data.frame(g = sort(sample.int(100L, n, TRUE)), a = rnorm(n), b = rnorm(n), c = rnorm(n))
for (v in c("a", "b", "c")) {
  d[[v]][sample.int(n, n %/% 10)] <- NA
  d[[v]][sample.int(n, n %/% 100)] <- NaN
}
d[1L, c("a", "b", "c")] <- 0

workload(sprintf("carry-forward fill, %d rows, 3 double columns", n),
         "10% NA and 1% NaN per column, both missing; the first row observed")
semantics("hotdeck_seq() treats NaN as missing, as is.na() does; nafill() and tidyr::fill() ",
          "fill NaN too (nafill(nan = NA)), so all give the same columns")
z_df <- timed("Zelbrant hotdeck_seq(data.frame)", function() hotdeck_seq(d, c("a", "b", "c")))
check("every missing cell filled", !anyNA(z_df$value[c("a", "b", "c")]))
if (have("data.table")) {
  dt <- data.table::as.data.table(d)
  data.table::setkeyv(dt, "g")
  z_dt <- timed("Zelbrant hotdeck_seq(keyed data.table)", function() hotdeck_seq(dt, c("a", "b", "c")))
  check("data.table result equal, key kept",
        identical(as.data.frame(z_dt$value)[c("a", "b", "c")], z_df$value[c("a", "b", "c")]) &&
          identical(data.table::key(z_dt$value), "g"))
  target(z_dt, z_df, 1 / 1.5, why = "the deep copy that keeps := on the result away from the input")
  nf <- timed("data.table nafill(type = \"locf\", nan = NA)", function() {
    data.table::copy(dt)[, c("a", "b", "c") := lapply(.SD, data.table::nafill, type = "locf", nan = NA),
                         .SDcols = c("a", "b", "c")]
  })
  ratio_info(z_dt, nf, why = "data.table's own fill, for reference")
} else missing_peer("data.table")

workload(sprintf("carry-forward fill within 100 groups, %d rows", n),
         "the same data grouped by g: the groups are the classes")
if (have("dplyr") && have("tidyr")) {
  gt <- dplyr::group_by(tibble::as_tibble(d), g)
  z_by <- timed("Zelbrant hotdeck_seq(data.frame, by = \"g\")", function() hotdeck_seq(d, c("a", "b", "c"), by = "g"))
  z_gt <- timed("Zelbrant hotdeck_seq(grouped tibble)", function() hotdeck_seq(gt, c("a", "b", "c")))
  check("grouped result equal, groups kept",
        identical(as.data.frame(z_gt$value)[c("a", "b", "c")], z_by$value[c("a", "b", "c")]) &&
          identical(dplyr::group_vars(z_gt$value), "g"))
  target(z_gt, z_by, 1 / 1.5, why = "the class and groups put back on the result")
  tf <- timed("tidyr::fill(grouped tibble)", function() tidyr::fill(gt, a, b, c), reps = 3L)
  ratio_info(z_gt, tf, why = "tidyr's grouped fill, for reference")
} else missing_peer(c("dplyr", "tidyr"))

workload(sprintf("flag columns and the record check, %d rows", n),
         "flags = TRUE adds a_imp, b_imp, c_imp; imputation() checks the record against the data first")
z_fl <- timed("Zelbrant hotdeck_seq(flags = TRUE)", function() hotdeck_seq(d, c("a", "b", "c"), flags = TRUE))
target(z_fl, z_df, 1 / 1.5, why = "three logical columns of n rows are written")
res <- z_df$value
z_rec <- timed("imputation(result)", function() imputation(res))
target(z_rec, budget(0.05), 1, why = "the check reads every imputed cell of the data against the record")

finish()
