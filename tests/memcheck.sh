#!/usr/bin/env bash
# The program under valgrind memcheck: no memory error and no leak, both when
# the output is written and when writing it fails, and no more heap
# allocations than a C++ program that does nothing.
#   memcheck.sh PROGRAM EMPTY_PROGRAM
# shellcheck source=tools/preamble.bash
source "$(dirname "${BASH_SOURCE[0]}")/../tools/preamble.bash"
program=$1
empty=$2
if ! command -v valgrind >/dev/null; then
    echo "skipped: valgrind is not installed (the Debian package valgrind, where the architecture has it)"
    exit 77
fi
if ! readelf -l "$program" | grep -q 'program interpreter'; then
    echo "skipped: $program is static, and memcheck cannot follow a static C library's start-up"
    exit 77
fi
log=$(mktemp)
trap 'rm -f "$log"' EXIT

allocations() { # log -> the number of heap allocations it reports
    sed -nE 's/.*total heap usage: ([0-9,]+) allocs.*/\1/p' "$1" | tr -d ,
}
valgrind --log-file="$log" "$empty"
floor=$(allocations "$log")

run() { # sink, expected exit status
    local status=0 made
    valgrind --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite,indirect,possible \
        --log-file="$log" "$program" >"$1" 2>/dev/null || status=$?
    made=$(allocations "$log")
    if [[ $status -ne $2 ]] || ! grep -q 'ERROR SUMMARY: 0 errors' "$log"; then
        fail "with standard output $1: exit status $status, expected $2 (the log above)" "$(cat "$log")"
    fi
    if [[ -z $made || $made -gt $floor ]]; then
        fail "with standard output $1: ${made:-no count of} heap allocations, a C++ program that does nothing makes $floor"
    fi
}

run /dev/null 0
run /dev/full 1
