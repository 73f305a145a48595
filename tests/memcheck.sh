#!/usr/bin/env bash
# The program under valgrind memcheck: no memory error and no leak, both when
# the output is written and when writing it fails.
set -euo pipefail
program=$1
log=$(mktemp)
trap 'rm -f "$log"' EXIT

run() { # sink, expected exit status
    local status=0
    valgrind -q --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite,indirect,possible \
        --log-file="$log" "$program" >"$1" 2>/dev/null || status=$?
    if [[ $status -ne $2 || -s $log ]]; then
        echo "memcheck with standard output $1: exit status $status, expected $2" >&2
        cat "$log" >&2
        exit 1
    fi
}

run /dev/null 0
run /dev/full 1
