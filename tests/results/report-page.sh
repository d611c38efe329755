#!/bin/bash
# The report page as a browser draws it: a run with a three-phase meter, a
# single-phase meter with its neutral and a meter without points goes
# through calbench-report into an HTML page, headless Chromium takes a
# screenshot, and each meter's plot must show all four series in their
# colours. The plots are found by their panels' background colour, which
# nothing else on the page uses; the rows of panels give one band per plot,
# and the series colours are counted within each band (the legend above the
# panels is outside it), so a plot that did not render, or drew its points
# off its panels, fails.
# With a results database of a real run in place of the fixture, its last
# run's page is checked the same way, for the number of meters given.
# Usage: report-page.sh <calbench-report> <report-fixture>
#        report-page.sh <calbench-report> --database <results file> <meters>
set -euo pipefail
report=$1
scratch=$(mktemp -d "${TMPDIR:-/tmp}/calbench-report-XXXXXX")
trap 'rm -rf "$scratch"' EXIT

command -v chromium >/dev/null || { echo "chromium is not installed (scripts/install-deps.sh test)"; exit 1; }

if [ "$2" = --database ]; then
  database=$3 plots=$4 run=last
else
  database=$scratch/results.sqlite plots=2 run=1
  "$2" "$database"
fi
"$report" --database "$database" "$run" --html "$scratch/report.html"

# A private profile: the browser writes nothing outside the scratch
# directory.
HOME="$scratch" timeout 120 chromium --headless --no-sandbox --disable-gpu --hide-scrollbars \
  --user-data-dir="$scratch/profile" --screenshot="$scratch/shot.png" --window-size=1200,$((plots * 1000 + 1200)) \
  "file://$scratch/report.html" >"$scratch/chromium.log" 2>&1 || { cat "$scratch/chromium.log"; exit 1; }
[ -s "$scratch/shot.png" ] || { echo "no screenshot"; cat "$scratch/chromium.log"; exit 1; }

panel='#f7f8fa'
# count_colour <image> <colour>: pixels of that colour, give or take the
# blending at the edges of lines and markers.
count_colour() {
  convert "$1" -alpha off -fuzz 8% -fill black +opaque "$2" -fill white -opaque "$2" \
    -format '%[fx:round(mean*w*h)]' info:
}

# Per row of the screenshot, how much of it is panel background; bands of
# such rows (closing gaps of a few rows where grid and limit lines cross the
# panels) are the plots.
bands=$(convert "$scratch/shot.png" -alpha off -fuzz 1% -fill white +opaque "$panel" -fill black -opaque "$panel" \
    -colorspace gray -scale '1x100%!' -depth 8 txt:- |
  awk -F'[,: ]+' 'NR > 1 {
      y = $2; match($0, /#[0-9A-Fa-f][0-9A-Fa-f]/); h = tolower(substr($0, RSTART + 1, 2))
      v = 16 * (index("0123456789abcdef", substr(h, 1, 1)) - 1) + index("0123456789abcdef", substr(h, 2, 1)) - 1
      if (v < 230) { if (start < 0 || y - last > 6) { if (start >= 0) print start, last; start = y } last = y }
    }
    BEGIN { start = -1 } END { if (start >= 0) print start, last }')
echo "plot bands (first row, last row):"
echo "$bands"

n=$(echo "$bands" | grep -c . || true)
if [ "$n" -ne "$plots" ]; then
  echo "expected the plots of $plots meters, found $n"
  exit 1
fi

status=0
while read -r top bottom; do
  height=$((bottom - top + 1))
  if [ "$height" -lt 100 ]; then
    echo "plot band at $top is only $height rows high"
    status=1
    continue
  fi
  convert "$scratch/shot.png" -crop "1200x$height+0+$top" +repage "$scratch/band.png"
  # A series measured at one current is one marker (about 60 pixels).
  for series in '#1f77b4:before, PF 1' '#ff7f0e:before, PF 0.5L' '#2ca02c:after, PF 1' '#9467bd:after, PF 0.5L'; do
    colour=${series%%:*}
    pixels=$(count_colour "$scratch/band.png" "$colour")
    echo "plot at $top: $pixels pixels of $colour (${series#*:})"
    if [ "$pixels" -lt 40 ]; then
      echo "plot at $top does not show the series ${series#*:}"
      status=1
    fi
  done
done <<<"$bands"
exit $status
