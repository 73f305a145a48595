# Sourced first by the project's scripts: strict mode and the helpers they share.
# shellcheck shell=bash
set -euo pipefail

# Says what went wrong, under the script's name, and exits 1. What shows it
# comes first, so that the cause is the last line.
fail() { # cause, [what shows it]
    [[ -z ${2:-} ]] || echo "$2" >&2
    echo "${0##*/}: $1" >&2
    exit 1
}

# The command of each sh block in a section of a README, in order.
readme_commands() { # README, section
    awk -v section="## $2" '/^## / { found = ($0 == section) } found && /^```sh$/ { getline; print }' "$1"
}

# The program's output: twenty bytes, with no newline.
expected_output='j,i,h,g,f,e,d,c,b,a,'

# A file's bytes as bash quotes them, so that a newline or control byte shows.
quoted() { # file
    local bytes
    bytes=$(cat "$1" && echo .) && bytes=${bytes%.} && echo "${bytes@Q}"  # the dot keeps trailing newlines
}

# Fails, showing what came, unless a command's exit status, standard output
# and standard error are exactly these.
expect_run() { # what, exit status, standard output, standard error, command...
    local out err status=0 got want
    out=$(mktemp) err=$(mktemp)
    "${@:5}" >"$out" 2>"$err" </dev/null || status=$?
    got="exit status $status, standard output $(quoted "$out"), standard error $(quoted "$err")"
    want="exit status $2, standard output ${3@Q}, standard error ${4@Q}"
    rm -f "$out" "$err"
    [[ $got == "$want" ]] || fail "$1: expected $want; got $got"
}

# The program's two outcomes: the twenty bytes, and the error line on /dev/full.
expect_the_twenty_bytes() { # what, command...
    expect_run "$1" 0 "$expected_output" '' "${@:2}"
}
expect_no_space_reported() { # what, command that runs the program with standard output /dev/full...
    expect_run "$1" 1 '' $'reverse-printer: write error: No space left on device\n' "${@:2}"
}
