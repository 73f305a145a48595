#!/usr/bin/env bash
# The README's Run and Test commands install what debian/control's
# Build-Depends name, apart from debhelper, which only the package build
# uses, and valgrind, whose memcheck skips the commands' static program;
# the Test command adds the <!nocheck> ones. Both add g++ (which
# build-essential holds for the package) and lld (for the static link).
#   readme-packages.sh README.md debian/control
set -euo pipefail
readme=$1
control=$2

installs() { # README section -> the packages its command installs, sorted
    awk -v section="## $1" '/^## / { found = ($0 == section) } found && /^```sh$/ { getline; print; exit }' "$readme" |
        grep -oE 'apt-get install [^&]*' | tr ' ' '\n' | grep -vE '^(apt-get|install|-.*|)$' | sort
}
depends() { # "build" or "all" -> the Build-Depends names for the build alone, or with its tests
    awk '/^[^ ]/ { field = $1 } field == "Build-Depends:"' "$control" | sed 's/^Build-Depends://' | tr ',' '\n' |
        awk -v which="$1" 'NF && (which == "all" || !/<!nocheck>/) { print $1 }' | grep -vxE 'debhelper-compat|valgrind'
}
status=0
compare() { # section, expected packages
    local expected
    expected=$(printf '%s\n' $2 | sort)
    if [[ $(installs "$1") != "$expected" ]]; then
        echo "$readme: the $1 command should install exactly: $(echo $expected)" >&2
        echo "it installs: $(installs "$1" | xargs)" >&2
        status=1
    fi
}
compare Run "g++ lld $(depends build | xargs)"
compare Test "g++ lld $(depends all | xargs)"
exit $status
