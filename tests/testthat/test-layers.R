# The R files call one way: each file may call its own layer and those
# below, never one above, and files of one layer call each other without
# a cycle. A new file gets its place in `layers` here.
layers <- list(
  checks   = c("checks.R", "zelbrant-package.R"),
  blocks   = c("distance.R", "matching.R", "allocation.R", "seqfill.R", "colutils.R",
               "parallel.R", "streams.R", "threads.R"),
  dataset  = c("dataset.R", "record.R", "ecosystem.R"),
  donors   = c("donors.R", "pools.R", "search.R", "draws.R", "multiple.R"),
  methods  = c("hotdeck-nn.R", "hotdeck-alloc.R", "hotdeck-random.R", "hotdeck-seq.R",
               "impute-mean.R", "hotdeck-pmm.R", "survey.R"),
  report   = "report.R"
)

source_dir <- function() {
  dir <- testthat::test_path("..", "..", "R")
  if (dir.exists(dir)) dir else NULL
}

# File-level calls: file -> files whose top-level definitions it uses.
file_calls <- function(dir) {
  def <- list()
  for (f in list.files(dir, pattern = "[.]R$", full.names = TRUE)) {
    for (e in parse(f, keep.source = FALSE)) {
      if (is.call(e) && identical(e[[1L]], as.name("<-")) && is.name(e[[2L]])) {
        def[[as.character(e[[2L]])]] <- list(file = basename(f), body = e[[3L]])
      }
    }
  }
  owner <- vapply(def, `[[`, "", "file")
  edges <- lapply(names(def), function(fn) {
    used <- intersect(all.names(def[[fn]]$body), names(def))
    to <- unname(owner[used])
    keep <- to != def[[fn]]$file
    if (!any(keep)) return(NULL)
    data.frame(from = def[[fn]]$file, to = to[keep], what = paste(fn, "->", used[keep]))
  })
  list(files = unique(owner), edges = do.call(rbind, edges))
}

test_that("every R file has a layer and no call goes up a layer or round a cycle", {
  dir <- source_dir()
  skip_if(is.null(dir), "the package sources are not at hand")
  g <- file_calls(dir)
  rank <- setNames(rep(seq_along(layers), lengths(layers)), unlist(layers))
  expect_equal(setdiff(g$files, names(rank)), character())
  up <- g$edges[rank[g$edges$from] < rank[g$edges$to], ]
  expect_equal(up$what, character())
  # within a layer: repeatedly drop files that call no other remaining file
  same <- unique(g$edges[rank[g$edges$from] == rank[g$edges$to], c("from", "to")])
  left <- unique(c(same$from, same$to))
  repeat {
    sinks <- setdiff(left, same$from[same$to %in% left & same$from %in% left])
    if (!length(sinks)) break
    left <- setdiff(left, sinks)
  }
  expect_equal(left, character())
})
