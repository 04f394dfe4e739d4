#!/usr/bin/env bash
# The shared library exports exactly the functions the public header declares, and nothing else.
set -euo pipefail
lib="$1"
header="$2"
declared=$(grep -oE '\bql_[a-z0-9_]+\(' "$header" | tr -d '(' | sort -u)
exported=$(nm -D --defined-only "$lib" | awk '{print $3}' | sed 's/@.*//' | grep -v '^$' | sort -u)
if [ "$declared" != "$exported" ]; then
  echo "declared but not exported:"; comm -23 <(echo "$declared") <(echo "$exported")
  echo "exported but not declared:"; comm -13 <(echo "$declared") <(echo "$exported")
  exit 1
fi
if ldd "$lib" >/dev/null 2>&1 && nm -D --undefined-only "$lib" | grep -q ' ql_'; then
  echo "the library needs ql_ symbols from elsewhere"; exit 1
fi
echo "$(echo "$declared" | wc -l) exports, as declared"
