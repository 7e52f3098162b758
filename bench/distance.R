# Donor-recipient distances with missing values, in the absolute, squared
# and Chebyshev metrics, against stats::dist on the same rows, compared per
# pair x variable.
#
# Usage: Rscript bench/distance.R

.f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
source(file.path(dirname(normalizePath(.f)), "common.R"))

nd <- scaled(3000L, 300L)
nr <- scaled(5000L, 500L)
k <- 10L
set.seed(31)
x <- matrix(rnorm((nd + nr) * k), nd + nr, k)
x[runif(length(x)) < 0.1] <- NA
donors <- seq_len(nd)
recipients <- nd + seq_len(nr)
n <- nrow(x)
zel_units <- as.double(nd) * nr * k
dist_units <- n * (n - 1) / 2 * k

# Position of the (donor, recipient) pairs in a "dist" object of all rows:
# donors come first, so every pair has i < j.
dist_index <- local({
  i <- rep(as.double(donors), times = nr)
  j <- rep(as.double(recipients), each = nd)
  n * (i - 1) - i * (i - 1) / 2 + (j - i)
})

dll <- direct_dll()
kernel <- function(entry, p) {
  fn <- entry_address(entry)
  args <- list(x, nrow(x), k, donors - 1L, recipients - 1L, nd, nr)
  if (entry == "c_dist_hot_deck") {
    function(out) .Call("direct_dist", fn, out, args[[1]], args[[2]], args[[3]], args[[4]],
                        args[[5]], args[[6]], args[[7]], p, PACKAGE = dll)
  } else {
    function(out) .Call("direct_tscheb", fn, out, args[[1]], args[[2]], args[[3]], args[[4]],
                        args[[5]], args[[6]], args[[7]], PACKAGE = dll)
  }
}

metrics <- list(
  list(name = "absolute (p = 1)", entry = "c_dist_hot_deck", p = 1, method = "absolute",
       dist = "manhattan", from_dist = function(d) d),
  list(name = "squared (p = 2)", entry = "c_dist_hot_deck", p = 2, method = "squared",
       dist = "euclidean", from_dist = function(d) d * d),
  list(name = "Chebyshev", entry = "c_dist_hot_deck_tscheb", p = NULL, method = "chebyshev",
       dist = "maximum", from_dist = function(d) d))

for (m in metrics) {
  workload(sprintf("distances with NA, %s", m$name),
           sprintf("%d donors x %d recipients x %d vars, 10%% NA; stats::dist on all %d rows (%.3g pairs)",
                   nd, nr, k, n, n * (n - 1) / 2))
  semantics("stats::dist skips a variable when either value is NA or NaN and scales the sum by ",
            "vars / usable vars (not for \"maximum\"), the rule of Zelbrant; a pair without a usable ",
            "variable is NA there and .Machine$double.xmax in Zelbrant, and \"euclidean\" takes a root, ",
            "so its results are squared before the comparison. The data hold NA but no other NaN.")
  kern <- kernel(m$entry, m$p)
  zk <- timed(sprintf("Zelbrant %s kernel (no .C copies)", m$entry),
              function(out) { kern(out); out }, setup = function() double(nd * nr),
              units = zel_units, unit_name = "pair x var")
  zc <- timed(sprintf("Zelbrant %s (.C)", m$entry), function() {
    if (is.null(m$p)) {
      .C("c_dist_hot_deck_tscheb", dist = double(nd * nr), data = x, nrow = n, ncol = k,
         donors = donors - 1L, recipients = recipients - 1L, n_donors = nd, n_recipients = nr,
         NAOK = TRUE, PACKAGE = "Zelbrant")$dist
    } else {
      .C("c_dist_hot_deck", dist = double(nd * nr), data = x, nrow = n, ncol = k,
         donors = donors - 1L, recipients = recipients - 1L, n_donors = nd, n_recipients = nr,
         p = m$p, NAOK = TRUE, PACKAGE = "Zelbrant")$dist
    }
  }, units = zel_units, unit_name = "pair x var")
  zf <- timed(sprintf("Zelbrant donor_distances(method = \"%s\")", m$method),
              function() donor_distances(x, donors, recipients, method = m$method),
              units = zel_units, unit_name = "pair x var")
  pd <- timed(sprintf("stats::dist(method = \"%s\")", m$dist),
              function() stats::dist(x, method = m$dist),
              units = dist_units, unit_name = "pair x var")
  target(zk, pd, 4, why = sprintf("the %s kernel runs at %.3g ns per pair x variable", m$entry, zk$per_unit * 1e9))
  copy_why <- sprintf("beyond the kernel's %s, .C allocates and copies the %.0f MB distance matrix (%s in all)",
                      fmt_time(zk$seconds), nd * nr * 8 / 2^20, fmt_time(zc$seconds))
  target(zc, pd, 4, why = copy_why)
  target(zf, pd, 4, why = copy_why)

  ref <- m$from_dist(as.vector(pd$value)[dist_index])
  got <- zc$value
  got[got == .Machine$double.xmax] <- NA
  rd <- max_rel_diff(got, ref)
  check(sprintf("Zelbrant against stats::dist on all %.3g donor-recipient pairs", as.double(nd) * nr),
        rd <= 1e-12, sprintf("largest relative difference %.2g; %d pairs without a usable variable",
                             rd, sum(is.na(got))))
  check("kernel, .C and donor_distances() give the same matrix",
        identical(zk$value, zc$value) && identical(as.vector(unname(zf$value)), zc$value))
  rm(ref, got)
  pd$value <- NULL
}

finish()
