#!/usr/bin/env bash
# The twenty bytes leave in exactly one write(2) to standard output, and the
# error line in exactly one write(2) to standard error, whatever the
# descriptor is. Where strace cannot trace (no ptrace, as under user-mode
# emulation), it reports itself skipped (exit 77).
#   single-write.sh PROGRAM
# shellcheck source=tools/preamble.bash
source "$(dirname "${BASH_SOURCE[0]}")/../tools/preamble.bash"
program=$1
trace=$(mktemp)
out=$(mktemp)
trap 'rm -f "$trace" "$out"' EXIT

if ! strace -qq -o /dev/null true 2>/dev/null; then
    echo "skipped: strace cannot trace here, as ptrace is missing"
    exit 77
fi
traced() {
    strace -qq -s 100 -e trace=write,writev,pwrite64,pwritev,pwritev2 -o "$trace" "$program"
}
expect_one_write() { # descriptor, the call's expected text, what was run
    if [[ $(grep -cE "^[a-z0-9]+\\($1," "$trace") -ne 1 ]] || ! sed -E "s/\) +=/) =/" "$trace" | grep -qxF "$2"; then
        fail "$3: expected one write to descriptor $1, $2; got (above)" "$(cat "$trace")"
    fi
}
output='write(1, "j,i,h,g,f,e,d,c,b,a,", 20) = 20'
error_line='write(2, "reverse-printer: write error: No space left on device\n", 54) = 54'

traced >/dev/null
expect_one_write 1 "$output" "standard output /dev/null"
traced | cat >/dev/null
expect_one_write 1 "$output" "standard output a pipe"
traced >"$out"
expect_one_write 1 "$output" "standard output a regular file"
traced >/dev/full 2>/dev/null || true
expect_one_write 2 "$error_line" "standard output /dev/full"
