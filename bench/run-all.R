# Runs every benchmark, one child R process per subsystem, single-threaded,
# and prints for every workload the medians of each contender, the ratios
# peer / Zelbrant and the targets, then one summary table (Markdown).
#
# Usage: Rscript bench/run-all.R [--quick] [--only=distance,seqfill,...]
#        [--markdown=FILE]   also write the summary table to FILE
#        [--reuse-memory]    let the C library keep freed memory for reuse
#                            (same setting for every contender; see below)
#
# The package must be installed (R CMD INSTALL .); missing peers are
# installed first by install-peers.R, or skipped with a message.

args <- commandArgs(TRUE)
opt <- function(name) {
  a <- grep(sprintf("^--%s(=|$)", name), args, value = TRUE)
  if (!length(a)) return(NULL)
  sub(sprintf("^--%s=?", name), "", a[1L])
}
here <- dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))))
scripts <- c("distance", "hotdeck-nn", "hotdeck-nn-small", "search", "seqfill", "allocation", "colutils", "ecosystem",
             "hotdeck-random", "accuracy", "parallel", "bookkeeping")
if (!is.null(opt("only"))) scripts <- intersect(scripts, strsplit(opt("only"), ",")[[1L]])
quick <- !is.null(opt("quick"))

rscript <- file.path(R.home("bin"), "Rscript")
env <- c("OMP_NUM_THREADS=1", "OPENBLAS_NUM_THREADS=1", "MKL_NUM_THREADS=1",
         "OMP_THREAD_LIMIT=1", if (quick) "ZELBRANT_BENCH_QUICK=1")

# Where fresh pages are expensive, every contender that returns a large new
# object pays for them, and .C pays for each argument that it copies. With
# --reuse-memory the C library keeps freed blocks up to 4 GB instead of
# handing them back to the system, so that a later allocation reuses them:
# this shows what the same code costs where fresh memory is cheap. The
# default run is what users get.
reuse <- !is.null(opt("reuse-memory"))
if (reuse) env <- c(env, "MALLOC_MMAP_THRESHOLD_=4294967296", "MALLOC_TRIM_THRESHOLD_=8589934592")

started <- Sys.time()
cat("Zelbrant benchmarks, ", format(started, "%Y-%m-%d %H:%M UTC", tz = "UTC"), "\n", sep = "")
cpu <- tryCatch(sub(".*: ", "", grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)[1L]),
                error = function(e) NA)
cat(R.version.string, "; ", if (!is.na(cpu)) cpu else R.version$platform, "; one core per contender\n", sep = "")
if (!requireNamespace("Zelbrant", quietly = TRUE)) {
  stop("Zelbrant is not installed: run `R CMD INSTALL .` first", call. = FALSE)
}
cat("Zelbrant ", as.character(utils::packageVersion("Zelbrant")), "\n", sep = "")
if (quick) cat("QUICK MODE: reduced sizes, figures not for reporting\n")
if (reuse) cat("REUSE-MEMORY MODE: freed memory is kept for reuse by every contender (not the default)\n")

system2(rscript, file.path(here, "install-peers.R"), env = env)

# What a new large vector costs here. Blocks above the C library's mmap
# threshold (at most 32 MB by default) come fresh from the system each time;
# smaller ones are reused. Measured in a child with the children's settings.
fresh_ms <- function(mb) {
  t <- numeric()
  for (i in 1:5) {
    invisible(gc())
    t0 <- proc.time()[["elapsed"]]
    v <- double(mb * 2^17)
    v[] <- 1
    t <- c(t, proc.time()[["elapsed"]] - t0)
    rm(v)
  }
  stats::median(t) * 1e3
}
probe <- tempfile(fileext = ".R")
writeLines(c(paste("fresh_ms <-", paste(deparse(fresh_ms), collapse = "\n")),
             "a <- fresh_ms(16); b <- fresh_ms(160)",
             "cat(sprintf('Allocating and writing a new vector: 16 MB %.0f ms, 160 MB %.0f ms (%.2f ns per byte)\\n', a, b, b / 160 / 2^20 * 1e6))"),
           probe)
system2(rscript, probe, env = env)

results <- list()
for (s in scripts) {
  out <- tempfile(fileext = ".rds")
  t0 <- Sys.time()
  st <- system2(rscript, file.path(here, paste0(s, ".R")), env = c(env, paste0("ZELBRANT_BENCH_OUT=", out)))
  cat(sprintf("\n[%s.R finished in %.0f s]\n", s, as.numeric(difftime(Sys.time(), t0, units = "secs"))))
  if (st != 0L || !file.exists(out)) {
    cat(sprintf("[%s.R FAILED with status %d]\n", s, st))
    next
  }
  results[[s]] <- readRDS(out)
}

targets <- do.call(rbind, lapply(results, `[[`, "targets"))
checks <- do.call(rbind, lapply(results, `[[`, "checks"))

fmt_time <- function(s) {
  if (is.na(s)) return("")
  if (s >= 1) sprintf("%.2f s", s) else if (s >= 1e-3) sprintf("%.1f ms", s * 1e3) else sprintf("%.0f us", s * 1e6)
}

lines <- c("| workload | Zelbrant | median | peer | median | ratio peer / Zelbrant | target | met |",
           "|---|---|---:|---|---:|---:|---|---|")
if (!is.null(targets)) {
  for (i in seq_len(nrow(targets))) {
    r <- targets[i, ]
    mem <- grepl("peak memory", r$zelbrant)
    lines <- c(lines, sprintf("| %s | %s | %s | %s | %s | %s | %s | %s |",
      r$workload, r$zelbrant, fmt_time(r$zel_s), r$peer, if (mem) "" else fmt_time(r$peer_s),
      if (mem) r$label else sprintf("%.2f", r$ratio), r$goal,
      if (is.na(r$met)) "-" else if (r$met) "yes" else "**no**"))
  }
}
cat("\n\nSummary (ratios per unit of work; \"-\": shown for information, no target)\n\n")
cat(lines, sep = "\n")
if (!is.null(checks)) {
  bad <- checks[!checks$ok, ]
  cat(sprintf("\nResult checks: %d equal, %d different\n", sum(checks$ok), nrow(bad)))
  for (i in seq_len(nrow(bad))) cat(sprintf("  DIFFERENT: %s: %s\n", bad$workload[i], bad$what[i]))
}
if (!is.null(targets)) {
  t <- targets[!is.na(targets$met), ]
  cat(sprintf("Targets: %d met, %d not met\n", sum(t$met), sum(!t$met)))
}
failed <- setdiff(scripts, names(results))
if (length(failed)) cat("Scripts that failed: ", paste(failed, collapse = ", "), "\n", sep = "")
cat(sprintf("Total time %.1f min\n", as.numeric(difftime(Sys.time(), started, units = "mins"))))

md <- opt("markdown")
if (!is.null(md) && nzchar(md)) writeLines(lines, md)
