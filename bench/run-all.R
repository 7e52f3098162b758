# Runs every benchmark script, one child R process each, single-threaded,
# and ends with one table of every target and figure.
#
# Usage: Rscript bench/run-all.R [--full] [--only=allocation,seqfill,...]
#        [--skip=parallel,...] [--markdown=FILE] [--install-peers]
#        [--reuse-memory]
#
#   --full           the sizes the targets are set for (RESULTS.md); without
#                    it, the quick sizes, to see that everything runs and
#                    roughly where it stands
#   --only, --skip   scripts by name, without the .R
#   --markdown=FILE  also write the table to FILE
#   --install-peers  run install-peers.R first; without it nothing is
#                    installed, and a missing peer is skipped with a message
#   --reuse-memory   let the C library keep freed memory for reuse (same
#                    setting for every contender; see below)
#
# A benchmark script is any bench/*.R that ends its work with finish() (see
# common.R and README.md): a new script needs no change here. The package
# must be installed (R CMD INSTALL .).

args <- commandArgs(TRUE)
opt <- function(name) {
  a <- grep(sprintf("^--%s(=|$)", name), args, value = TRUE)
  if (!length(a)) return(NULL)
  sub(sprintf("^--%s=?", name), "", a[1L])
}
names_of <- function(x) if (is.null(x)) NULL else strsplit(x, ",")[[1L]]
here <- dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))))

# The scripts: every file that calls finish() at the start of a line.
scripts <- sort(sub("[.]R$", "", list.files(here, pattern = "[.]R$")))
scripts <- scripts[vapply(scripts, function(s) {
  any(grepl("^finish\\(\\)", readLines(file.path(here, paste0(s, ".R")), warn = FALSE)))
}, logical(1))]
if (!is.null(opt("only"))) scripts <- intersect(scripts, names_of(opt("only")))
scripts <- setdiff(scripts, names_of(opt("skip")))
full <- !is.null(opt("full"))

rscript <- file.path(R.home("bin"), "Rscript")
env <- c("OMP_NUM_THREADS=1", "OPENBLAS_NUM_THREADS=1", "MKL_NUM_THREADS=1",
         "OMP_THREAD_LIMIT=1", "ZELBRANT_BENCH_QUICK=", if (full) "ZELBRANT_BENCH_FULL=1")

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
load <- tryCatch(strsplit(readLines("/proc/loadavg"), " ")[[1L]][1:3], error = function(e) NULL)
cat(R.version.string, "; ", if (!is.na(cpu)) cpu else R.version$platform, "; ",
    parallel::detectCores(), " cores", if (length(load)) paste0(", load ", paste(load, collapse = " ")),
    "; one core per contender\n", sep = "")
if (!requireNamespace("Zelbrant", quietly = TRUE)) {
  stop("Zelbrant is not installed: run `R CMD INSTALL .` first", call. = FALSE)
}
cat("Zelbrant ", as.character(utils::packageVersion("Zelbrant")), "\n", sep = "")
cat(if (full) "FULL SIZES" else "QUICK SIZES: the targets are set for the full sizes (--full)",
    "\n", sep = "")
if (reuse) cat("REUSE-MEMORY MODE: freed memory is kept for reuse by every contender (not the default)\n")
cat("Scripts: ", paste(scripts, collapse = ", "), "\n", sep = "")

if (!is.null(opt("install-peers"))) {
  system2(rscript, file.path(here, "install-peers.R"), env = env)
} else {
  source(file.path(here, "install-peers.R"), local = (peers_env <- new.env()))
  gone <- peers_env$missing_peers()
  if (length(gone)) {
    cat("Not installed, so left out: ", paste(gone, collapse = ", "),
        ". Rscript bench/install-peers.R (or --install-peers) installs them.\n", sep = "")
  }
}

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
took <- c()
for (s in scripts) {
  out <- tempfile(fileext = ".rds")
  t0 <- Sys.time()
  st <- system2(rscript, file.path(here, paste0(s, ".R")), env = c(env, paste0("ZELBRANT_BENCH_OUT=", out)))
  took[[s]] <- as.numeric(difftime(Sys.time(), t0, units = "secs"))
  cat(sprintf("\n[%s.R finished in %.0f s]\n", s, took[[s]]))
  if (st != 0L || !file.exists(out)) {
    cat(sprintf("[%s.R FAILED with status %d]\n", s, st))
    next
  }
  results[[s]] <- readRDS(out)
}

# The formats of the scripts' own reports (fmt_time(), speed_text(),
# goal_text(), value_text()) and their bind_rows().
common <- new.env()
sys.source(file.path(here, "common.R"), envir = common)
fmt_time <- common$fmt_time
speed_text <- common$speed_text
goal_text <- common$goal_text
value_text <- common$value_text
bind_rows <- common$bind_rows
targets <- bind_rows(lapply(results, `[[`, "targets"))
checks <- bind_rows(lapply(results, `[[`, "checks"))

cell <- function(x) gsub("|", "\\|", x, fixed = TRUE)

# One line per target or figure: what was measured, against what, the
# figure, the target, and the verdict with its reason.
table_line <- function(r) {
  for (k in c("kind", "why", "reference", "ref_s", "per", "label", "goal", "unit", "value", "limit")) {
    if (is.null(r[[k]])) r[[k]] <- NA
  }
  kind <- if (is.na(r$kind)) "ratio" else r$kind
  why <- if (is.na(r$why) || !nzchar(r$why)) NULL else r$why
  # rows written by hand in the earlier form: peer, peer_s and the goal as text
  if (is.na(r$reference) && !is.null(r$peer)) r$reference <- r$peer
  if (is.na(r$ref_s) && !is.null(r$peer_s)) r$ref_s <- as.numeric(r$peer_s)
  g <- suppressWarnings(as.numeric(r$goal))
  if (is.na(r$kind)) {
    # an earlier hand-written row: its ratio, goal and label as they are
    figure <- sprintf("%.3g", r$ratio)
    if (!is.na(r$zel_s) && !is.na(r$ref_s)) figure <- sprintf("%s (%s against %s)", figure, fmt_time(r$zel_s), fmt_time(r$ref_s))
    goal <- as.character(r$goal)
    against <- r$reference
  } else if (kind == "limit") {
    figure <- value_text(r$value, r$unit)
    goal <- sprintf("at most %s", value_text(r$limit, r$unit))
    against <- ""
  } else {
    per <- if (is.na(r$per)) "" else paste0(" ", r$per)
    figure <- sprintf("%s (%s against %s%s)", speed_text(r$ratio), fmt_time(r$zel_s), fmt_time(r$ref_s), per)
    goal <- if (kind == "info" || identical(r$goal, "-")) "-" else if (!is.na(g)) goal_text(g) else r$goal
    against <- r$reference
  }
  if (!is.na(r$label) && nzchar(r$label)) figure <- paste0(figure, "; ", r$label)
  verdict <- if (kind == "info") {
    paste("figure:", why %||% "shown for information")
  } else if (isTRUE(r$met)) {
    "met"
  } else {
    paste0(if (full) "**not met**: " else "**not met** at the quick sizes: ", why %||% "no reason given")
  }
  sprintf("| %s | %s | %s | %s | %s | %s |", cell(r$workload), cell(r$zelbrant), cell(against),
          cell(figure), cell(goal), cell(verdict))
}
`%||%` <- function(a, b) if (is.null(a)) b else a

lines <- c("| workload | Zelbrant | against | figure | target | verdict |",
           "|---|---|---|---|---|---|")
if (!is.null(targets)) {
  for (i in seq_len(nrow(targets))) lines <- c(lines, table_line(targets[i, ]))
}
cat("\n\nSummary", if (!full) " (quick sizes)", "\n\n", sep = "")
cat(lines, sep = "\n")
cat("\n")
if (!is.null(checks)) {
  bad <- checks[!checks$ok, ]
  cat(sprintf("Result checks: %d equal, %d different\n", sum(checks$ok), nrow(bad)))
  for (i in seq_len(nrow(bad))) cat(sprintf("  DIFFERENT: %s: %s\n", bad$workload[i], bad$what[i]))
}
if (!is.null(targets)) {
  t <- targets[!is.na(targets$met), ]
  silent <- t[!t$met & (is.na(t$why) | !nzchar(t$why)), ]
  cat(sprintf("Targets: %d met, %d not met; %d figures without a target\n", sum(t$met), sum(!t$met),
              sum(is.na(targets$met))))
  if (nrow(silent)) {
    cat("Targets missed without a reason (give target() or within() a `why`):\n")
    for (i in seq_len(nrow(silent))) cat(sprintf("  %s: %s\n", silent$workload[i], silent$zelbrant[i]))
  }
}
failed <- setdiff(scripts, names(results))
if (length(failed)) cat("Scripts that failed: ", paste(failed, collapse = ", "), "\n", sep = "")
cat("Time per script: ", paste(sprintf("%s %.0f s", names(took), unlist(took)), collapse = ", "), "\n", sep = "")
cat(sprintf("Total time %.1f min\n", as.numeric(difftime(Sys.time(), started, units = "mins"))))

md <- opt("markdown")
if (!is.null(md) && nzchar(md)) writeLines(lines, md)
