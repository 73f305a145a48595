#!/usr/bin/env bash
# The README's Run and Test commands install what debian/control's
# Build-Depends name, apart from debhelper, which only the package build
# uses, and valgrind, whose memcheck skips the commands' static program;
# the Test command adds the <!nocheck> ones. Both add g++ (which
# build-essential holds for the package) and lld (for the static link).
#   readme-packages.sh README.md debian/control
# shellcheck source=tools/preamble.bash
source "$(dirname "${BASH_SOURCE[0]}")/../tools/preamble.bash"
readme=$1
control=$2

installs() { # README section -> the packages its command installs, sorted
    readme_commands "$readme" "$1" | head -n 1 |
        grep -oE 'apt-get install [^&]*' | tr ' ' '\n' | grep -vE '^(apt-get|install|-.*|)$' | sort
}
depends() { # "build" or "all" -> the Build-Depends names for the build alone, or with its tests
    awk '/^[^ ]/ { field = $1 } field == "Build-Depends:"' "$control" | sed 's/^Build-Depends://' | tr ',' '\n' |
        awk -v which="$1" 'NF && (which == "all" || !/<!nocheck>/) { print $1 }' | grep -vxE 'debhelper-compat|valgrind-if-available'
}
status=0
compare() { # section, expected packages...
    local section=$1 expected
    shift
    expected=$(printf '%s\n' "$@" | sort)
    if [[ $(installs "$section") != "$expected" ]]; then
        echo "$readme: the $section command should install exactly: $(xargs <<<"$expected")" >&2
        echo "it installs: $(installs "$section" | xargs)" >&2
        status=1
    fi
}
mapfile -t build < <(depends build)
mapfile -t all < <(depends all)
compare Run g++ lld "${build[@]}"
compare Test g++ lld "${all[@]}"
exit $status
