#!/usr/bin/env bash
# Publishes the report of the last scripts/bench.sh run: build/report/
# performance.md becomes docs/performance.md (its plots under
# docs/performance/), and README.md's "Performance" section is replaced by the
# report's main table with the date and the machine it ran on.
# Usage: scripts/bench/publish.sh
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
report=${BUILD_DIR:-$top/build}/report
[[ -f $report/performance.md && -f $report/main_table.md ]] || { echo "publish: no report in $report" >&2; exit 1; }

rm -rf "$top/docs/performance"
mkdir -p "$top/docs/performance"
cp "$report"/*.png "$top/docs/performance/" 2>/dev/null || true
sed -E 's#^!\[([^]]*)\]\(([^/)]+\.png)\)#![\1](performance/\2)#' "$report/performance.md" >"$top/docs/performance.md"

python3 - "$top/README.md" "$report" <<'PY'
import re, sys
readme, report = sys.argv[1], sys.argv[2]
text = open(readme).read()
perf = open(report + "/performance.md").read()
measured = re.search(r"^Measured (\S+) (\S+) UTC.*? on: (.*)\.$", perf, re.M)
command = re.search(r"^Rerun: `([^`]*)`", perf, re.M)
lane = re.search(r"^Lane figures \(marked \*lane\* below\) come from (.*?)\. The other", perf, re.M)
section = "\n".join([
    "## Performance",
    "",
    "Measured %s on %s; lane figures come from %s." % (measured.group(1), measured.group(3), lane.group(1)),
    "Median (min–max) over the rounds of one run; every ratio as measured. The whole report, with a table",
    "and a plot per comparison: [docs/performance.md](docs/performance.md). Rerun: `%s`." % command.group(1),
    "",
    open(report + "/main_table.md").read().rstrip(),
    "",
    "",
])
if re.search(r"^## Performance\n", text, re.M):
    text = re.sub(r"^## Performance\n.*?(?=^## )", section, text, count=1, flags=re.M | re.S)
else:
    text = text.replace("## Layout\n", section + "## Layout\n", 1)
open(readme, "w").write(text)
PY
echo "publish: docs/performance.md, docs/performance/, README.md" >&2
