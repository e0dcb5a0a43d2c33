#!/bin/sh
# Checks the generated systemd unit with systemd-analyze, its ExecStart pointed at the
# built qndd (the installed path does not exist in a build tree). The man page its
# Documentation= names is looked for in the man folder given (the build's or the install's).
set -eu
analyze="$1" unit="$2" qndd="$3" manpath="$4"
folder="$(mktemp -d)"
trap 'rm -rf "$folder"' EXIT
sed "s#^ExecStart=.*#ExecStart=$qndd#" "$unit" > "$folder/qndd.service"
# Without man (no man-db installed) the documentation cannot be looked up: said, not failed.
man=--man=yes
if ! command -v man >/dev/null 2>&1; then
  echo "no man program: the unit's man page is not looked up"
  man=--man=no
fi
output="$(MANPATH="$manpath" "$analyze" verify "$man" "$folder/qndd.service" 2>&1)" || { echo "$output"; exit 1; }
# Warnings about the unit itself fail the check too.
if echo "$output" | grep -q "qndd.service"; then echo "$output"; exit 1; fi
echo "qndd.service verifies"
