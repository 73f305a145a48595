#!/usr/bin/env bash
# Every tracked script passes shellcheck: each file whose first line is a #!
# that names a shell, and each sourced *.bash; and every file that starts
# with #! is executable.
#   scripts.sh SOURCE_DIR, a git checkout
# shellcheck source=tools/preamble.bash
source "$(dirname "${BASH_SOURCE[0]}")/../tools/preamble.bash"
cd "${1:?usage: scripts.sh SOURCE_DIR}"
git rev-parse --git-dir >/dev/null 2>&1 || fail "$1 is not a git checkout"
mapfile -t files < <(git ls-files)
scripts=() problems=()
for file in "${files[@]}"; do
    first=$(head -c 200 "$file" | head -n 1 | tr -d '\0')
    if [[ $first == '#!'* ]]; then
        [[ -x $file ]] || problems+=("$file starts with #! but is not executable")
        [[ ! $first =~ ^#!.*[/\ ](ba|da)?sh([[:space:]]|$) ]] || scripts+=("$file")
    elif [[ $file == *.bash ]]; then
        scripts+=("$file")
    fi
done
((${#scripts[@]} > 0)) || fail "found no script in $1"
shellcheck "${scripts[@]}" || problems+=("shellcheck rejects what is above")
((${#problems[@]} == 0)) || fail "${problems[-1]}" "$(printf '%s\n' "${problems[@]}")"
