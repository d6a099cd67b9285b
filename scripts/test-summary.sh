#!/usr/bin/env bash
# Summarises one build's CTest run from its JUnit report (ctest
# --output-junit): passed, failed and skipped counts, the names of the tests
# that failed, and why tests were skipped (the first line of each skip
# message, with the number of tests that gave it).
# Usage: scripts/test-summary.sh NAME JUNIT_XML
set -euo pipefail
name=$1
xml=$2
if [ ! -s "$xml" ]; then
  echo "$name: no test report ($xml)"
  exit 0
fi
awk -v build="$name" '
function unescape(s) {
  gsub(/&lt;/, "<", s); gsub(/&gt;/, ">", s); gsub(/&quot;/, "\"", s)
  gsub(/&apos;/, "\047", s); gsub(/&amp;/, "\\&", s)
  return s
}
function finish() {
  if (test == "") return
  if (status == "run") passed++
  else if (status == "fail") { failed++; failures = failures "\n    " test }
  else if (status == "notrun" || status == "disabled") {
    skipped++
    if (reason == "") reason = "(no reason given)"
    if (!(reason in why)) order[++reasons] = reason
    why[reason]++
  }
  test = ""
}
/<testcase / {
  finish()
  test = $0; sub(/.*<testcase name="/, "", test); sub(/".*/, "", test); test = unescape(test)
  status = $0; sub(/.* status="/, "", status); sub(/".*/, "", status)
  reason = ""; want_reason = 0
  next
}
test != "" && want_reason { if ($0 !~ /^\[  SKIPPED \]/) reason = unescape($0); want_reason = 0; next }
test != "" && reason == "" && /: Skipped$/ { want_reason = 1; next }
/<\/testcase>/ { finish() }
END {
  finish()
  printf "%s: %d passed, %d failed, %d skipped\n", build, passed, failed, skipped
  if (failed) printf "  failed:%s\n", failures
  for (i = 1; i <= reasons; i++) printf "  skipped %3d: %s\n", why[order[i]], order[i]
}' "$xml"
