#!/usr/bin/env bash
# Checks commit messages: a subject of 1 to 72 characters, then a blank line before any body.
#
#   scripts/check-commit-messages.sh --file MSG   one message (the commit-msg hook)
#   scripts/check-commit-messages.sh [BASE]       every commit in BASE..HEAD (merges skipped);
#                                                 BASE defaults to the newest tag, else the
#                                                 commit named in scripts/commit-messages.base,
#                                                 else the commit that brought this script in
# Exit status 1 when a message breaks the rule, each one printed.
set -uo pipefail
MAX=72

check_text() {  # $1 = label, stdin = the message
  local label=$1 subject second
  # Comment lines (git's template) are not part of the message.
  local text
  text=$(grep -v '^#' || true)
  subject=$(printf '%s\n' "$text" | sed -n 1p)
  second=$(printf '%s\n' "$text" | sed -n 2p)
  if [ -z "$subject" ]; then
    echo "$label: empty subject"
    return 1
  fi
  if [ "${#subject}" -gt "$MAX" ]; then
    echo "$label: subject is ${#subject} characters (at most $MAX): $subject"
    return 1
  fi
  if [ -n "$second" ]; then
    echo "$label: the subject must be followed by a blank line"
    return 1
  fi
}

if [ "${1:-}" = --file ]; then
  check_text "commit message" <"$2" || {
    echo "Write a subject of at most $MAX characters; the why goes in the body, after a blank line."
    exit 1
  }
  exit 0
fi

cd "$(dirname "$(readlink -f "$0")")/.." || exit 1
base=${1:-}
if [ -z "$base" ]; then
  base=$(git describe --tags --abbrev=0 2>/dev/null) ||
    base=$(sed -n '1{s/[^0-9a-f].*//;p}' scripts/commit-messages.base 2>/dev/null)
  [ -n "$base" ] || base=$(git log --diff-filter=A --format=%H -- scripts/check-commit-messages.sh | tail -n 1)
fi
if [ -z "$base" ] || ! git rev-parse -q --verify "$base^{commit}" >/dev/null; then
  echo "commit messages: no base to check from (a shallow clone?); nothing checked"
  exit 0
fi
bad=0 count=0
for c in $(git rev-list --no-merges "$base..HEAD"); do
  count=$((count + 1))
  git log -1 --format=%B "$c" | check_text "commit ${c:0:10}" || bad=1
done
echo "commit messages: $count checked since ${base:0:10}, $([ $bad = 0 ] && echo ok || echo 'some FAILED')"
exit $bad
