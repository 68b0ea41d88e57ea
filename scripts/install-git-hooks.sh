#!/usr/bin/env bash
# Makes this clone use the repository's hooks (scripts/git-hooks/): once per clone.
set -euo pipefail
cd "$(dirname "$(readlink -f "$0")")/.."
git config core.hooksPath scripts/git-hooks
echo "hooks installed: $(git config core.hooksPath)"
