#!/bin/sh
# Checks the generated systemd unit with systemd-analyze, its ExecStart pointed at the
# built qndd (the installed path does not exist in a build tree).
set -eu
analyze="$1" unit="$2" qndd="$3"
folder="$(mktemp -d)"
trap 'rm -rf "$folder"' EXIT
sed "s#^ExecStart=.*#ExecStart=$qndd#" "$unit" > "$folder/qndd.service"
output="$("$analyze" verify "$folder/qndd.service" 2>&1)" || { echo "$output"; exit 1; }
# Warnings about the unit itself fail the check too.
if echo "$output" | grep -q "qndd.service"; then echo "$output"; exit 1; fi
echo "qndd.service verifies"
