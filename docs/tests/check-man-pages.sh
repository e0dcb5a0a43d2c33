#!/bin/sh
# The man pages say what the programs and the settings page say: every option and exit status
# that `qnd --help` lists is an entry of qnd.1, and every setting of docs/settings.md an entry of
# qndd.8 with its default.
# check-man-pages.sh <qnd> <qnd.1> <qndd.8> <settings.md>
set -eu
qnd="$1" qnd_page="$2" qndd_page="$3" settings="$4"
failed=0
fail() {
  echo "FAIL: $*"
  failed=1
}
# The entries' headings of one section (.SH) of a page: its .B, .BR and .BI lines, read
# without roff's escapes (\- is a hyphen).
headings() {
  awk -v section="$2" '/^\.SH / { inside = ($0 == ".SH " section) } inside' "$1" | grep -E '^\.B[RI]? ' | sed 's/\\//g'
}

help="$(QND_CONFIG=/dev/null "$qnd" --help)"
options="$(echo "$help" | sed -n '/^usage:/,/^$/p' | grep -oE -- '(^|[[ ])--?[a-z][a-z-]*' | tr -d '[ ' | sort -u)"
[ -n "$options" ] || fail "qnd --help lists no option: $help"
for option in $options; do
  headings "$qnd_page" OPTIONS | grep -qE -- " $option( |\"|,|$)" || fail "qnd --help lists $option; qnd.1 has no entry for it"
done
statuses="$(echo "$help" | sed -n '/^exit status/,$p' | sed -n 's/^ *\([0-9][0-9]*\)[ ,].*/\1/p')"
[ -n "$statuses" ] || fail "qnd --help lists no exit status: $help"
for status in $statuses; do
  headings "$qnd_page" "EXIT STATUS" | grep -qw "$status" || fail "qnd --help lists exit status $status; qnd.1 does not"
done

rows="$(grep '^| QND_' "$settings")"
[ -n "$rows" ] || fail "$settings has no settings table"
echo "$rows" | while IFS='|' read -r _ name default _; do
  name="$(echo "$name" | tr -d ' ')"
  default="$(echo "$default" | sed 's/^ *//; s/ *$//; s/`//g; s/^(empty)$/empty/')"
  headings "$qndd_page" ENVIRONMENT | grep -qF "$name \" ($default)\"" || {
    echo "FAIL: $name (default $default) is in $settings; qndd.8 has no entry .BR $name \" ($default)\""
    exit 1
  }
done || failed=1
[ "$failed" = 0 ] && echo "the man pages cover qnd --help and every setting"
exit "$failed"
