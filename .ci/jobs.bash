# CI's shared helpers, and the jobs short enough to be one, after the
# preamble; `bash .ci/jobs.bash NAME ARGS...` runs one.
# shellcheck shell=bash source=tools/preamble.bash
source "$(dirname "${BASH_SOURCE[0]}")/../tools/preamble.bash"

# The README's Test command as root runs it, without sudo; then the full
# build's tests into LIST, which every run of the suite is held to.
test_command() { # list
    local command
    command=$(readme_commands README.md Test)
    bash -c "${command//sudo /}" 2>&1 | tee "$1.log"
    ctest --test-dir build/release -N | sed -nE 's/^ *Test +#[0-9]+: //p' >"$1"
    bash tools/suite-check release "$1.log" "$1"
}

# The tools, the build dependencies, and root's subordinate ids.
install_tools() {
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
        clang-19 clang-tidy-19 clang-format-19 cppcheck groff-base shellcheck git \
        sbuild autopkgtest piuparts lintian blhc mmdebstrap uidmap mount procps \
        reprotest diffoscope-minimal faketime disorderfs hyperfine time >/dev/null
    DEBIAN_FRONTEND=noninteractive apt-get build-dep -y -qq ./ >/dev/null
    for ids in /etc/subuid /etc/subgid; do grep -q '^root:' "$ids" || echo root:100000:65536 >>"$ids"; done
    echo "installed the tools"
}

# The Debian 13 root of the cross builds, with the tracked tree in /src.
host_root() { # tarball, directory, sbuild configuration, architecture...
    local arch compilers=()
    mkdir -p "$2/ci" "$2/src" "$2/root/.config/sbuild"
    tar -xf "$1" -C "$2"
    echo root:100000:65536 | tee -a "$2/etc/subuid" >>"$2/etc/subgid"
    cp /etc/resolv.conf /etc/hosts "$2/etc/"
    printf '%s\n1;\n' "$3" >"$2/root/.config/sbuild/config.pl"
    git ls-files -z | xargs -0 cp --parents -t "$2/src"
    for arch in "${@:4}"; do compilers+=("g++-$(dpkg-architecture -a "$arch" -qDEB_HOST_GNU_TYPE 2>/dev/null)"); done
    # shellcheck disable=SC2016 # the inner shell expands its own arguments
    in_root "$2" "$2/ci" /ci bash -c 'for arch in "${@:2}"; do dpkg --add-architecture "$arch"; done &&
        apt-get update -qq && apt-get install -y -qq --no-install-recommends $1' bash "${compilers[*]}" "${@:4}" >/dev/null
    echo "the host root holds ${compilers[*]}"
}

# The source package, made in a tree built both ways, of the tracked files alone.
source_package() { # out
    local out built orig dsc packed tracked version
    out=$(realpath "$1") && built=$out/built version=$(dpkg-parsechangelog -SVersion)
    git clone -q . "$built/src"
    orig=$built/reverse-printer_${version%-*}.orig.tar.gz
    (cd "$built/src" && tools/source-tarball "${version%-*}" "$orig" && cmake --preset run && cmake --build build/run &&
        DEB_BUILD_OPTIONS=nocheck dpkg-buildpackage -b -us -uc && dpkg-source -b .) || fail "the source package failed (above)"
    dsc=$out/reverse-printer_$version.dsc
    mv "$orig" "$built/reverse-printer_$version".{dsc,debian.tar.xz} "$out/"
    dpkg-source -x "$dsc" "$built/unpacked" >/dev/null 2>&1
    packed=$(cd "$built/unpacked" && find . -type f -not -path './.pc/*' | sed 's|^\./||' | sort)  # .pc: quilt's own
    tracked=$(git ls-files | sort)
    [[ $packed == "$tracked" ]] ||
        fail "the source package does not hold exactly the tracked files (above)" "$(diff <(echo "$tracked") <(echo "$packed"))"
    rm -rf "$built"
    echo "$dsc"
}

# A root tarball, with its sum: the jobs share it read-only.
make_root() { # tarball, suite, mmdebstrap options...
    mkdir -p "$(dirname "$1")" && mmdebstrap "${@:3}" "$2" "$1" && sha256sum "$1" >"$1.sha256"
}
roots_unchanged() { # directory
    cat "$1"/*.sha256 | sha256sum --check --quiet || fail "a check changed the shared roots above, which it must only read"
    echo "the shared roots are as they were made"
}

# Runs a command as root of a user namespace of its own, every id mapped to
# itself, with mount and pid namespaces of its own: its mounts, a
# binfmt_misc among them (Linux 6.7 and later), are its alone.
in_own_namespaces() { # command...
    local gate pid ns
    gate=$(mktemp -u) && mkfifo "$gate"
    # shellcheck disable=SC2016 # the inner shell expands its own arguments
    unshare --user --mount --propagation private bash -c 'read -r _ <"$1" && shift &&
        exec unshare --pid --fork --mount-proc "$@"' bash "$gate" "$@" &
    pid=$! ns=$(readlink /proc/self/ns/user)
    while [[ -e /proc/$pid && $(readlink "/proc/$pid/ns/user") == "$ns" ]]; do sleep 0.01; done
    echo '0 0 4294967295' >"/proc/$pid/uid_map" && echo '0 0 4294967295' >"/proc/$pid/gid_map" && echo >"$gate"; rm "$gate"
    wait "$pid"
}

# Runs a command in a clean environment in a root, entered with pivot_root
# in namespaces of its own, with /dev, /proc, /sys, a fresh /tmp on disk
# (sbuild unpacks its roots there) and one directory bound in: a chroot
# would be refused sbuild's user namespaces.
in_root() { # root, directory, where in the root, command...
    local tmp && tmp=$(mktemp -d) && chmod 1777 "$tmp"
    # shellcheck disable=SC2016 # the inner shell expands its own arguments
    unshare --mount --pid --fork bash -c 'root=$1 tmp=$4
        mount --bind "$root" "$root" && mount --rbind /dev "$root/dev" && mount -t proc proc "$root/proc" &&
            mount --rbind /sys "$root/sys" && mount --bind "$tmp" "$root/tmp" && mount --bind "$2" "$root$3" &&
            mkdir -p "$root/.oldroot" && cd "$root" && pivot_root . .oldroot && umount -l /.oldroot && cd / &&
            exec env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive \
                "${@:5}"' bash "${@:1:3}" "$tmp" "${@:4}" </dev/null
}

# sbuild in unshare mode, into a directory of its own. Where it fails: the
# end of the part of its log that failed, the build or a check, and which.
sbuild_into() { # directory, .dsc, DEB_BUILD_OPTIONS, sbuild options...
    local build stage
    mkdir -p "$1"
    DEB_BUILD_OPTIONS=$3 sbuild --chroot-mode=unshare --build-dir="$1" "${@:4}" "$2" >"$1.log" 2>&1 && return 0
    build=$(find "$1" -maxdepth 1 -name '*.build' -type f | head -n 1)
    [[ -n $build ]] || fail "sbuild into $1 failed before it began a build log (above)" "$(tail -n 60 "$1.log")"
    stage=$(awk -F': ' '/^(Lintian|Piuparts|Autopkgtest): (fail|error)/ { print tolower($1); exit }' "$build")
    fail "sbuild into $1 failed, at its ${stage:-build} (above)" "$(awk -v stage="$stage" '
        (stage == "" ? /^\| Build / : $0 == stage) { on = 1 }
        on && (/^\| (Post Build|Cleanup) / || stage != "" && /^(lintian|piuparts|autopkgtest)$/ && $0 != stage) { exit }
        on' "$build" | tail -n 100)"
}

[[ ${BASH_SOURCE[0]} != "$0" ]] || "$@"
