# Reading the dumps of a run of tools/callgrind.sh: dump 1 holds start-up and
# warm-up, then dumps alternate between inside a region (2, 4, ...) and between
# regions, because callgrind dumps before every call of travo_mark.

# the dumps inside the regions of run TAG in directory WORK, in region order
cg_region_dumps <- function(work, tag = "cg") {
  files <- list.files(work, sprintf("^%s[.]out[.][0-9]+$", tag), full.names = TRUE)
  if (length(files) < 2) stop("no region dumps ", tag, ".out.<i> in ", work)
  files <- files[order(as.integer(sub(".*[.]", "", files)))]
  files[seq(2, length(files), by = 2)]
}

# instructions of one dump
cg_total <- function(file) {
  l <- grep("^(summary|totals):", readLines(file), value = TRUE)[1]
  as.numeric(strsplit(l, " +")[[1]][2])
}

# instructions of each region of run TAG
cg_region_totals <- function(work, tag = "cg")
  vapply(cg_region_dumps(work, tag), cg_total, 1, USE.NAMES = FALSE)

# callgrind_annotate's lines for one dump, every function listed
cg_annotate <- function(file, inclusive = TRUE)
  system2("callgrind_annotate", c(if (inclusive) "--inclusive=yes" else "--inclusive=no",
                                  "--threshold=100", file), stdout = TRUE, stderr = FALSE)

# the leading instruction counts of annotation lines ("1,234,567 (12.3%) ...")
cg_count <- function(lines) as.numeric(gsub(",", "", sub("^ *([0-9,]+).*", "\\1", lines)))

# inclusive instructions of the functions whose annotation line matches pattern
# (their sum; NA when none does)
cg_inclusive <- function(lines, pattern, fixed = FALSE) {
  l <- grep(pattern, lines, value = TRUE, fixed = fixed)
  if (length(l)) sum(cg_count(l)) else NA_real_
}
