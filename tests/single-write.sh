#!/usr/bin/env bash
# The twenty bytes leave in exactly one write(2) to standard output, whatever
# standard output is and whatever buffering stdbuf asks for.
set -euo pipefail
program=$1
trace=$(mktemp)
out=$(mktemp)
trap 'rm -f "$trace" "$out"' EXIT

traced() { # [stdbuf option]
    strace -qq -e trace=write,writev,pwrite64,pwritev,pwritev2 -o "$trace" ${1:+stdbuf "$1"} "$program"
}
expect_one_write() { # sink name
    if [[ $(grep -cE '^[a-z0-9]+\(1,' "$trace") -ne 1 ]] || ! grep -qE '^write\(1, "j,i,h,g,f,e,d,c,b,a,", 20\) += 20$' "$trace"; then
        echo "standard output $1: expected one write of the twenty bytes to descriptor 1, got:" >&2
        cat "$trace" >&2
        exit 1
    fi
}

traced >/dev/null
expect_one_write /dev/null
traced | cat >/dev/null
expect_one_write "a pipe"
traced >"$out"
expect_one_write "a regular file"
for mode in -o0 -oL; do
    traced $mode | cat >/dev/null
    expect_one_write "a pipe under stdbuf $mode"
done
