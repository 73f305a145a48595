# Sourced after the preamble by CI's jobs: the helpers they share, and the
# jobs short enough to be one. `bash .ci/jobs.bash NAME ARGS...` runs one.
# shellcheck shell=bash

# The README's Test command as root runs it, without sudo, on the machine
# as it was; then the full build's tests into LIST, which every run of the
# suite is held to.
test_command() { # list
    local command
    command=$(readme_commands README.md Test)
    bash -c "${command//sudo /}" 2>&1 | tee "$1.log"
    ctest --test-dir build/release -N | sed -nE 's/^ *Test +#[0-9]+: //p' >"$1"
    bash tools/suite-check release "$1.log" "$1"
}

# The gates' tools, the distribution's pipeline, and the package's own build
# dependencies, from debian/control; and root's subordinate ids, which the
# unshare build roots map.
install_tools() {
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
        clang-19 clang-tidy-19 clang-format-19 cppcheck groff-base shellcheck git \
        sbuild autopkgtest piuparts lintian blhc mmdebstrap uidmap mount procps \
        reprotest diffoscope-minimal faketime disorderfs hyperfine time >/dev/null
    DEBIAN_FRONTEND=noninteractive apt-get build-dep -y -qq ./ >/dev/null
    grep -q '^root:' /etc/subuid || echo root:100000:65536 >>/etc/subuid
    grep -q '^root:' /etc/subgid || echo root:100000:65536 >>/etc/subgid
    echo "installed the tools"
}

# The Debian 13 root where the cross builds run, from its tarball: sbuild
# told what the registry lacks, and for Debian 13's architectures their
# package lists and cross compilers; the tracked tree in /src.
host_root() { # tarball, directory, sbuild configuration, architecture...
    local arch compilers=()
    mkdir -p "$2/ci" "$2/src" "$2/root/.config/sbuild"
    tar -xf "$1" -C "$2"
    echo root:100000:65536 >>"$2/etc/subuid"
    echo root:100000:65536 >>"$2/etc/subgid"
    cp /etc/resolv.conf /etc/hosts "$2/etc/"
    printf '%s\n1;\n' "$3" >"$2/root/.config/sbuild/config.pl"
    git ls-files -z | xargs -0 cp --parents -t "$2/src"
    for arch in "${@:4}"; do
        in_root "$2" dpkg --add-architecture "$arch"
        compilers+=("g++-$(dpkg-architecture -a "$arch" -qDEB_HOST_GNU_TYPE 2>/dev/null)")
    done
    in_root "$2" apt-get update -qq
    in_root "$2" apt-get install -y -qq --no-install-recommends "${compilers[@]}" >/dev/null
    echo "the host root holds ${compilers[*]}"
}

# A build root from mmdebstrap, a tarball, with its sum beside it: the jobs
# share it read-only, and roots_unchanged holds them to that.
make_root() { # tarball, suite, mmdebstrap options...
    mkdir -p "$(dirname "$1")"
    mmdebstrap "${@:3}" "$2" "$1"
    (cd "$(dirname "$1")" && sha256sum "$(basename "$1")" >"$(basename "$1").sha256")
}
roots_unchanged() { # directory
    (cd "$1" && cat ./*.sha256 | sha256sum --check --quiet) ||
        fail "a check changed the shared roots above, which it must only read"
    echo "the shared roots are as they were made"
}

# Runs a command as root of a user namespace of its own, every id mapped to
# itself, with mount and pid namespaces of its own: its mounts, a
# binfmt_misc among them (Linux 6.7 and later), are its alone, and end with
# it. The machine's own stay as they are.
in_own_namespaces() { # command...
    local gate pid ns
    gate=$(mktemp -u) && mkfifo "$gate"
    # shellcheck disable=SC2016 # the inner shell expands its own arguments
    unshare --user --mount --propagation private bash -c 'read -r _ <"$1" && shift &&
        exec unshare --pid --fork --mount-proc "$@"' bash "$gate" "$@" &
    pid=$! ns=$(readlink /proc/self/ns/user)
    while [[ -e /proc/$pid && $(readlink "/proc/$pid/ns/user") == "$ns" ]]; do sleep 0.01; done
    echo '0 0 4294967295' >"/proc/$pid/uid_map" && echo '0 0 4294967295' >"/proc/$pid/gid_map" && echo >"$gate"
    rm -f "$gate"
    wait "$pid"
}

# Runs a command in a root directory, entered with pivot_root in a mount
# namespace of its own, with /dev, /proc, /sys, a fresh /tmp and the bind
# mounts given, and standard input /dev/null. A chroot would be refused the
# user namespace that sbuild's and mmdebstrap's unshare modes need.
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
    unshare --mount --pid --fork bash -c 'root=$1 binds=$2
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
in_root() { # root, command...: in a clean environment
    enter_root "$1" -- env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
        DEBIAN_FRONTEND=noninteractive "${@:2}"
}

# sbuild in unshare mode on a source package, into a directory of its own.
# Where it fails: the end of the log's part that failed, then the summary's
# verdicts, so that the last line names the stage.
sbuild_into() { # directory, .dsc, DEB_BUILD_OPTIONS, sbuild options...
    local build
    mkdir -p "$1"
    SBUILD_CONFIG=${SBUILD_CONFIG:-} DEB_BUILD_OPTIONS=$3 sbuild --chroot-mode=unshare --build-dir="$1" "${@:4}" "$2" \
        >"$1.log" 2>&1 && return 0
    build=$(find "$1" -maxdepth 1 -name '*.build' -type f | head -n 1)
    [[ -n $build ]] || fail "sbuild into $1 failed before it began a build log (above)" "$(tail -n 60 "$1.log")"
    fail "sbuild into $1 failed: $(grep -aE '^(Fail-Stage|Lintian|Piuparts|Autopkgtest): ' "$build" | grep -av ': pass' | xargs)" \
        "$(sed -n '/^| Cleanup /q; p' "$build" | tail -n 100)"
}

if [[ ${BASH_SOURCE[0]} == "$0" ]]; then
    # shellcheck source=tools/preamble.bash
    source "$(dirname "${BASH_SOURCE[0]}")/../tools/preamble.bash"
    "$@"
fi
