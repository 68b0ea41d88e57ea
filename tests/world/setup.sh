#!/usr/bin/env bash
# Brings up the real test world once, before the tests run in parallel.
set -euo pipefail
here="$(dirname "$(readlink -f "$0")")"
for step in ensure_dockerd.sh ensure_registry.sh ensure_test_image.sh; do
  if [ -x "$here/$step" ]; then "$here/$step"; fi
done
