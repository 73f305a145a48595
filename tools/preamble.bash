# Sourced first by the project's scripts: strict mode and the helpers they share.
# shellcheck shell=bash
set -euo pipefail

# Says what went wrong, under the script's name, and exits 1.
fail() {
    echo "${0##*/}: $*" >&2
    exit 1
}

# The command of each sh block in a section of a README, in order.
readme_commands() { # README, section
    awk -v section="## $2" '/^## / { found = ($0 == section) } found && /^```sh$/ { getline; print }' "$1"
}
