# Sourced after the preamble by the checks that build in roots of their own:
# making a root, building in one with sbuild, and entering one.
# shellcheck shell=bash

# A root from mmdebstrap: a directory, or a tarball where the path ends in
# .tar; its log beside it. The registry's unstable is a snapshot whose
# Release file has expired, which the root's apt is told to accept.
make_root() { # path, suite, variant, architecture, more mmdebstrap options...
    mmdebstrap --variant="$3" --architectures="$4" --aptopt='Acquire::Check-Valid-Until "false"' \
        "${@:5}" "$2" "$1" >"$1.log" 2>&1 ||
        fail "mmdebstrap $2 $3 for $4 failed; apt's errors, then the log's end:"$'\n'"$(
            grep -a '^E: ' "$1.log" | head -n 10; echo ...; tail -n 20 "$1.log")"
}

# The roots that the checks use, each by its name: SUITE-buildd, for sbuild
# and autopkgtest; SUITE-minbase, for piuparts; SUITE-lintian; SUITE-fresh, a
# newcomer's machine with only git; and trixie-host, where Debian 13's
# sbuild cross-builds. Debian 12's buildd root leaves out bookworm-security,
# which the registry lacks for some architectures. Each is a tarball of this
# machine's architecture.
# shellcheck disable=SC2034 # read by .ci/run
named_roots=(unstable-buildd trixie-buildd bookworm-buildd unstable-minbase trixie-minbase
    unstable-lintian trixie-lintian bookworm-fresh trixie-fresh trixie-host)
root_file() { # name: the tarball's file name
    if [[ $1 == *-minbase ]]; then echo "$1.tar.gz"; else echo "$1.tar"; fi
}
make_named_root() { # name, path
    local suite=${1%%-*} arch
    arch=$(dpkg --print-architecture)
    case $1 in
    bookworm-buildd)
        # shellcheck disable=SC2016 # the hook expands "$1" itself
        make_root "$2" bookworm buildd "$arch" --setup-hook='sed -i "/-security/d" "$1"/etc/apt/sources.list' ;;
    *-buildd | *-minbase) make_root "$2" "$suite" "${1#*-}" "$arch" ;;
    *-lintian) make_root "$2" "$suite" apt "$arch" --include=lintian ;;
    *-fresh) make_root "$2" "$suite" apt "$arch" --include=git,ca-certificates,sudo,passwd,mount ;;
    trixie-host)
        make_root "$2" trixie apt "$arch" \
            --include=sbuild,mmdebstrap,uidmap,iproute2,mount,ca-certificates,cmake,ninja-build,qemu-user ;;
    *) fail "no root is named $1" ;;
    esac
}
# A named root's tarball, for reading only: the run's, where .ci/run has
# made it into CI_ROOTS, or else the one that need_roots made into the
# directory given. A check that changes a root works in a copy of its own.
root_path() { # name, directory
    local file
    file=$(root_file "$1")
    if [[ -n ${CI_ROOTS:-} && -f $CI_ROOTS/$file ]]; then
        echo "$CI_ROOTS/$file"
    else
        echo "$2/$file"
    fi
}
# Makes those of the named roots that the run has not made into the
# directory given, one after another, as a check run on its own needs.
need_roots() { # directory, name...
    local name
    for name in "${@:2}"; do
        [[ $(root_path "$name" "$1") != "$1/"* ]] || make_named_root "$name" "$(root_path "$name" "$1")"
    done
}
# Makes a named root for the run, into CI_ROOTS, with its sum beside it:
# the checks share it read-only, and roots_unchanged holds them to that.
make_run_root() { # name
    local file
    file=$(root_file "$1")
    make_named_root "$1" "$CI_ROOTS/$file"
    (cd "$CI_ROOTS" && sha256sum "$file" >"$file.sha256")
}
roots_unchanged() {
    (cd "$CI_ROOTS" && cat ./*.sha256 | sha256sum --check --quiet) ||
        fail "a check changed the shared roots above, which it must only read"
}

# sbuild in unshare mode, on a source package, into a directory of its own,
# with its log beside it. Lintian, autopkgtest and piuparts run apart. Where
# it fails, what it shows is the end of the build log's Build section, which
# names the step or test that failed, not sbuild's own last words.
sbuild_into() { # directory, .dsc, DEB_BUILD_OPTIONS, sbuild options...
    local build section
    mkdir "$1"
    DEB_BUILD_OPTIONS="$3" sbuild --chroot-mode=unshare --no-run-lintian --no-run-autopkgtest --no-run-piuparts \
        --build-dir="$1" "${@:4}" "$2" >"$1.log" 2>&1 && return 0
    build=$(find "$1" -maxdepth 1 -name '*.build' -type f | head -n 1)
    [[ -n $build ]] || fail "sbuild ${*:4} failed before it began a build log:"$'\n'"$(tail -n 60 "$1.log")"
    # The section's header, which Debian 13's sbuild dates: "| Build ... |".
    section=$(awk '/^\| Build +(\||[A-Z][a-z][a-z], [0-9])/ { build = 1 } /^\| (Post Build|Cleanup|Summary) / { build = 0 } build' "$build")
    # Before the Build section, as where build dependencies cannot be
    # installed: apt's reason, then the log's end.
    [[ -n $section ]] || section=$(grep -a -m 1 -A 24 'have unmet dependencies' "$build"; echo ...; tail -n 40 "$build")
    fail "sbuild ${*:4} failed; the end of $(basename "$build"):"$'\n'"$(tail -n 100 <<<"$section")"
}

# Runs a command in a root directory, entered with pivot_root in a mount
# namespace of its own, with /dev, /proc, /sys, a fresh /tmp and the bind
# mounts given, and standard input /dev/null. A chroot would be refused the
# user namespace that sbuild's and mmdebstrap's unshare modes need. The root
# needs umount (the package mount), to let go of the old root.
enter_root() { # root, [--bind SOURCE TARGET]..., --, command...
    local root=$1 binds=()
    shift
    while [[ $1 == --bind ]]; do
        binds+=("$2" "$3")
        shift 3
    done
    [[ $1 == -- ]] || fail "enter_root: expected -- before the command"
    shift
    # shellcheck disable=SC2016 # the inner shell expands its own arguments
    unshare --mount --fork bash -c 'root=$1 binds=$2
        shift 2
        mount --bind "$root" "$root" && mount --rbind /dev "$root/dev" && mount -t proc proc "$root/proc" &&
            mount --rbind /sys "$root/sys" && mount -t tmpfs tmpfs "$root/tmp" || exit 125
        for ((i = 0; i < binds; i += 2)); do
            mount --bind "$1" "$root$2" || exit 125
            shift 2
        done
        mkdir -p "$root/.oldroot" && cd "$root" && pivot_root . .oldroot && umount -l /.oldroot && cd / &&
            exec "$@"' bash "$root" "${#binds[@]}" "${binds[@]}" "$@" </dev/null
}
