#!/usr/bin/env bash
# The newest entry of the changelog names the version and the release date
# that the build carries; its version may add a Debian revision (1.0.0-1).
#   changelog.sh CHANGELOG VERSION YYYY-MM-DD
# shellcheck source=tools/preamble.bash
source "$(dirname "${BASH_SOURCE[0]}")/../tools/preamble.bash"
changelog=$1
version=$2
date=$3
entry_version=$(sed -nE '1s/^reverse-printer \(([^)-]*)(-[^)]*)?\) .*/\1/p' "$changelog")
entry_date=$(date -u -d "$(sed -nE '0,/^ -- /s/^ -- .*>  (.*)$/\1/p' "$changelog")" +%F)
[[ $entry_version == "$version" && $entry_date == "$date" ]] ||
    fail "$changelog: the newest entry is $entry_version of $entry_date, the build is $version of $date"
