# Sequential (carry-forward) fills: whole columns of a double and of an
# integer matrix against data.table::nafill, zoo::na.locf and tidyr::fill;
# fills within classes of rows against data.table's grouped nafill,
# dplyr::group_by + tidyr::fill and VIM::hotdeck(domain_var = ).
#
# Usage: Rscript bench/seqfill.R

.f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
source(file.path(dirname(normalizePath(.f)), "common.R"))

nrow_fill <- scaled(1000000L, 100000L)
ncol_fill <- 5L

# ---- whole columns ----------------------------------------------------------

for (type in c("double", "integer")) {
  set.seed(if (type == "double") 51 else 52)
  x <- if (type == "double") rnorm(nrow_fill * ncol_fill) else sample.int(1000L, nrow_fill * ncol_fill, TRUE)
  x[runif(length(x)) < 0.2] <- NA
  dim(x) <- c(nrow_fill, ncol_fill)
  colnames(x) <- paste0("v", seq_len(ncol_fill))
  cells <- length(x)
  workload(sprintf("sequential fill, %s matrix", type),
           sprintf("%d x %d = %d cells, 20%% NA", nrow_fill, ncol_fill, cells))
  semantics("every contender carries the last observed value down each column and leaves ",
            "leading NA cells as NA (Zelbrant: start value NA, missing code NA; zoo: na.rm = FALSE). ",
            "nafill (by default), na.locf and fill also treat NaN as missing, Zelbrant only NA; ",
            "the data hold no NaN. Each peer gets its natural input, made outside the timing: ",
            "nafill a list of columns, na.locf the matrix, fill a data frame.")
  entry <- if (type == "double") "SeqHD_REAL" else "SeqHD_INTEGER"
  na <- if (type == "double") NA_real_ else NA_integer_
  st <- rep(na, ncol_fill)
  zn <- timed(sprintf("Zelbrant %s (.Call, in place)", entry),
              function(y) { .Call(entry, y, st, st, PACKAGE = "Zelbrant"); y },
              setup = function() .Call("deepcopy_c", x, PACKAGE = "Zelbrant"),
              units = cells, unit_name = "cell")
  zf <- timed("Zelbrant seq_fill() (copy and checks)", function() seq_fill(x),
              units = cells, unit_name = "cell")
  ref <- zn$value
  check("seq_fill() gives the .Call result", identical(zf$value, ref))
  cols <- lapply(seq_len(ncol_fill), function(j) x[, j])
  if (have("data.table")) {
    dtn <- timed("data.table::nafill(type = \"locf\"), 1 thread",
                 function() data.table::nafill(cols, type = "locf"),
                 units = cells, unit_name = "cell")
    target(zn, dtn, 2, why = sprintf("%s runs at %.3g ns per cell", entry, zn$per_unit * 1e9))
    target(zf, dtn, 1.5, why = "seq_fill() pays a full copy of the matrix and its checks on top of the fill")
    check("nafill equals Zelbrant", identical(do.call(cbind, dtn$value), unname(ref)))
    dts <- timed("data.table::setnafill(type = \"locf\") (in place)",
                 function(l) { data.table::setnafill(l, type = "locf"); l },
                 setup = function() lapply(cols, function(v) v + if (type == "double") 0 else 0L),
                 units = cells, unit_name = "cell")
    ratio_info(zn, dts, why = "data.table's in-place fill, for reference")
  } else missing_peer("data.table")
  if (have("zoo")) {
    zo <- timed("zoo::na.locf(na.rm = FALSE)", function() zoo::na.locf(x, na.rm = FALSE),
                units = cells, unit_name = "cell", reps = 3L)
    ratio_info(zn, zo, why = "another peer, for reference")
    check("na.locf equals Zelbrant", identical(unname(zo$value), unname(ref)))
  } else missing_peer("zoo")
  if (have("tidyr")) {
    df <- as.data.frame(x)
    tf <- timed("tidyr::fill(.direction = \"down\")",
                function() tidyr::fill(df, tidyr::everything(), .direction = "down"),
                units = cells, unit_name = "cell", reps = 3L)
    ratio_info(zn, tf, why = "another peer, for reference")
    check("tidyr::fill equals Zelbrant", identical(unname(as.matrix(tf$value)), unname(ref)))
  } else missing_peer("tidyr")
}

# ---- within classes -----------------------------------------------------------

n <- scaled(1000000L, 100000L)
by_times <- list()
for (levels in c(10L, 100L)) {
  set.seed(60 + levels)
  x <- cbind(g1 = sample.int(levels, n, TRUE), g2 = sample.int(levels, n, TRUE),
             v1 = sample.int(1000L, n, TRUE), v2 = sample.int(1000L, n, TRUE),
             v3 = sample.int(1000L, n, TRUE))
  fill <- 3:5
  x[, fill][runif(n * 3) < 0.2] <- NA
  n_classes <- nrow(unique(x[, 1:2]))
  workload(sprintf("sequential fill within classes, %d classes", n_classes),
           sprintf("%d rows, integer class columns g1, g2 (%d x %d levels), fill columns v1-v3 with 20%% NA",
                   n, levels, levels))
  semantics("the fill runs down the rows in data order within each class; Zelbrant, data.table ",
            "and tidyr leave a class's leading NA cells as NA (start value NA). VIM::hotdeck fills ",
            "them from a random donor of the class and, by default, in a random order of rows: it is ",
            "given the row number as ord_var so that it runs in data order, and it is compared on ",
            "the other cells only.")
  cells <- n * 3
  st <- rep(NA_integer_, 3)
  zn <- timed("Zelbrant CPS_SeqHD_INTEGER (.Call, in place)",
              function(y) { .Call("CPS_SeqHD_INTEGER", y, 0:1, 2:4, st, st, PACKAGE = "Zelbrant"); y },
              setup = function() .Call("deepcopy_c", x, PACKAGE = "Zelbrant"),
              units = cells, unit_name = "fill cell")
  zf <- timed("Zelbrant seq_fill_by() on the matrix", function() seq_fill_by(x, by = 1:2),
              units = cells, unit_name = "fill cell")
  df <- as.data.frame(x)
  zd <- timed("Zelbrant hotdeck_seq(by = ) on a data frame",
              function() hotdeck_seq(df, variables = c("v1", "v2", "v3"), by = c("g1", "g2")),
              units = cells, unit_name = "fill cell")
  ref <- zn$value
  check("seq_fill_by() gives the .Call result", identical(zf$value, ref))
  check("hotdeck_seq() gives the .Call result",
        identical(unname(as.matrix(as.data.frame(zd$value)[, 1:5])), unname(ref)))
  peers <- list()
  if (have("data.table")) {
    dt <- data.table::as.data.table(df)
    peers$dt <- timed("data.table grouped nafill(\"locf\"), 1 thread",
      function(d) d[, c("v1", "v2", "v3") := lapply(.SD, data.table::nafill, type = "locf"),
                    by = c("g1", "g2"), .SDcols = c("v1", "v2", "v3")],
      setup = function() data.table::copy(dt), units = cells, unit_name = "fill cell", reps = 3L)
    check("data.table equals Zelbrant", identical(unname(as.matrix(peers$dt$value)), unname(ref)))
  } else missing_peer("data.table")
  if (have("dplyr") && have("tidyr")) {
    peers$dplyr <- timed("dplyr::group_by + tidyr::fill",
      function() dplyr::ungroup(tidyr::fill(dplyr::group_by(df, g1, g2), v1, v2, v3, .direction = "down")),
      units = cells, unit_name = "fill cell", reps = 3L)
    check("dplyr + tidyr equals Zelbrant", identical(unname(as.matrix(peers$dplyr$value)), unname(ref)))
  } else missing_peer("dplyr or tidyr")
  if (have("VIM")) {
    # VIM pays per class (an R call for each): at 10,000 classes it would
    # take minutes. It runs on the rows of a tenth of the classes (the same
    # rows per class) and is compared per fill cell.
    sub <- which(x[, "g1"] <= max(1L, levels %/% 10L))
    dv <- cbind(df[sub, ], row = seq_along(sub))
    peers$vim <- timed("VIM::hotdeck(domain_var = , ord_var = row)",
      function() VIM::hotdeck(dv, variable = c("v1", "v2", "v3"), ord_var = "row",
                              domain_var = c("g1", "g2"), imp_var = FALSE),
      units = length(sub) * 3, unit_name = "fill cell", reps = 3L,
      note = sprintf("run on the %d rows of %d classes, a tenth of them; compared per fill cell",
                     length(sub), nrow(unique(x[sub, 1:2]))))
    got <- as.matrix(peers$vim$value[, c("g1", "g2", "v1", "v2", "v3")])
    want <- .Call("deepcopy_c", x[sub, ], PACKAGE = "Zelbrant")
    .Call("CPS_SeqHD_INTEGER", want, 0:1, 2:4, st, st, PACKAGE = "Zelbrant")
    seen <- !is.na(want)
    check("VIM::hotdeck equals Zelbrant wherever a class has an earlier value",
          identical(unname(got[seen]), unname(want[seen])),
          sprintf("%d leading cells that VIM fills at random left out", sum(!seen)))
  } else missing_peer("VIM")
  if (length(peers)) {
    best <- peers[[which.min(vapply(peers, function(p) p$per_unit, 0))]]
    say("   best peer: ", best$contender)
    goal <- if (levels == 10L) 3 else 10
    target(zn, best, goal, why = sprintf("CPS_SeqHD_INTEGER takes %s", fmt_time(zn$seconds)))
    target(zf, best, goal, why = "seq_fill_by() adds a copy of the matrix and its checks")
    for (p in peers) if (!identical(p, best)) ratio_info(zn, p, why = "another peer, for reference")
  }
  by_times[[as.character(n_classes)]] <- zn
}

if (length(by_times) == 2L) {
  workload("sequential fill within classes: many classes against few",
           sprintf("time of CPS_SeqHD_INTEGER at %s classes against %s classes",
                   names(by_times)[2], names(by_times)[1]))
  growth <- by_times[[2]]$seconds / by_times[[1]]$seconds
  few <- by_times[[1]]
  many <- by_times[[2]]
  few$contender <- sprintf("CPS_SeqHD_INTEGER at %s classes", names(by_times)[1])
  many$contender <- sprintf("CPS_SeqHD_INTEGER at %s classes", names(by_times)[2])
  # Reported as few / many so that the common rule (ratio >= goal) reads
  # "within 1.5x".
  target(many, few, 1 / 1.5,
         label = sprintf("time grows %.2fx", growth),
         why = sprintf("time grows %.2fx from %s to %s classes: the class lookup is not constant-time",
                       growth, names(by_times)[1], names(by_times)[2]))
  say(sprintf("   time at %s classes / time at %s classes = %.2f", names(by_times)[2],
              names(by_times)[1], growth))
}

# ---- crafted class keys ---------------------------------------------------------

# uint32 arithmetic in doubles, for keys crafted against a known hash.
# Values are doubles in [0, 2^32); xor goes by 16-bit halves, since
# bitwXor() cannot take 2^31 (-2^31 is the integer NA).
u32 <- function(x) x %% 2^32
as_int32 <- function(u) {
  u <- u32(u)
  as.integer(ifelse(u == 2^31, NA, ifelse(u > 2^31, u - 2^32, u)))
}
xor32 <- function(a, b) {
  bitwXor(a %/% 65536, b %/% 65536) * 65536 + bitwXor(a %% 65536, b %% 65536)
}
shr32 <- function(a, k) floor(a / 2^k)
mul32 <- function(a, b) {
  al <- a %% 65536
  ah <- a %/% 65536
  bl <- b %% 65536
  bh <- b %/% 65536
  u32(al * bl + ((ah * bl + al * bh) %% 65536) * 65536)
}
inv32 <- function(c) {
  x <- c
  for (i in 1:6) x <- mul32(x, u32(2 - mul32(c, x)))
  x
}
# n distinct keys whose hash under the class table's former, unsalted hash
# ((seed ^ v) * 0x9E3779B1, then a 32-bit finaliser) falls into `width`
# neighbouring slots of every table size up to 2^18: the hash inverted step
# by step from the wanted values. Under that hash they made the lookup
# quadratic (100,000 keys: 9.45 s against 0.01 s for random keys).
crafted_keys <- function(n, width = 8) {
  i <- seq_len(n) - 1
  y <- (i %/% width) * 2^18 + i %% width
  x <- xor32(xor32(y, shr32(y, 13)), shr32(y, 26))
  x <- mul32(x, inv32(0x85EBCA6B))
  x <- xor32(x, shr32(x, 16))
  x <- mul32(x, inv32(0x9E3779B1))
  as_int32(xor32(x, 0x243F6A88))
}

n_keys <- scaled(100000L, 20000L)
workload("sequential fill within classes: crafted class keys",
         sprintf("%d rows, each its own class; one integer class column of keys crafted to collide in the former unsalted class hash, against as many random keys", n_keys))
semantics("the class hash is salted afresh by each call, so keys crafted against any fixed ",
          "hash spread like random ones; classes are numbered by first appearance, so the ",
          "result is the same whatever the salt.")
set.seed(70)
keys <- list(crafted = crafted_keys(n_keys),
             random = sample(c(-1L, 1L), n_keys, TRUE) * sample.int(.Machine$integer.max, n_keys))
fills <- lapply(keys, function(k) {
  x <- cbind(key = k, v = sample.int(1000L, n_keys, TRUE))
  x[runif(n_keys) < 0.2, "v"] <- NA
  x
})
zc <- timed("Zelbrant seq_fill_by(), crafted keys", function() seq_fill_by(fills$crafted, by = 1),
            units = n_keys, unit_name = "row")
zr <- timed("Zelbrant seq_fill_by(), random keys", function() seq_fill_by(fills$random, by = 1),
            units = n_keys, unit_name = "row")
relabelled <- fills$crafted
relabelled[, 1] <- match(relabelled[, 1], unique(relabelled[, 1]))
check("crafted keys fill as the same classes numbered 1, 2, ...",
      identical(zc$value[, 2], seq_fill_by(relabelled, by = 1)[, 2]))
target(zc, zr, 1 / 2, label = "crafted within 2x of random",
       why = "crafted keys still crowd the class table")

finish()
