#!/usr/bin/env bash
# Prints the agent's version, defined once by project(VERSION) in CMakeLists.txt
# (the binary gets it from there too, through a generated header).
set -euo pipefail
version=$(sed -n 's/^project(corvane_agent VERSION \([0-9][0-9.]*\)[ )].*/\1/p' \
  "$(dirname "$(readlink -f "$0")")/../CMakeLists.txt")
[ -n "$version" ] || { echo "no project(corvane_agent VERSION ...) in CMakeLists.txt" >&2; exit 1; }
echo "$version"
