#!/usr/bin/env bash
# The README's prerequisites, one `sudo apt-get install ... # group` line per
# group, say exactly what the package list says.
set -euo pipefail
readme=$1
list=$2
shown=$(sed -nE 's/^sudo apt-get install +(.*[^ ]) +# +([a-z-]+)$/\2: \1/p' "$readme" | tr -s ' ')
listed=$(grep -E '^[a-z-]+:' "$list" | sed 's/ *|.*//' | tr -s ' ')
if [[ $shown != "$listed" ]]; then
    echo "the README's prerequisites differ from $list:" >&2
    diff <(echo "$listed") <(echo "$shown") >&2 || true
    exit 1
fi
