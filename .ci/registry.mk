# The quirks of Debian's package registry as CI reaches it, with reasons.

# Its Release files are snapshots whose Valid-Until may have passed.
mmdebstrap_all := --aptopt='Acquire::Check-Valid-Until "false"'
# It has no bookworm-security for some architectures.
mmdebstrap_bookworm-buildd := --setup-hook='sed -i "/-security/d" "$$1"/etc/apt/sources.list'

# Each architecture's suite: Debian 12 where it lacks Debian 13's C library
# (trixie-security too); unstable for loong64, which only unstable has.
suite_arm64 := trixie
suite_armhf := trixie
suite_i386 := trixie
suite_riscv64 := trixie
suite_armel := bookworm
suite_ppc64el := bookworm
suite_s390x := bookworm
suite_loong64 := unstable

# Its unstable has no crossbuild-essential-loong64: sbuild is told its parts.
sbuild_cross_depends := $$crossbuild_core_depends = { loong64 => ["gcc-loongarch64-linux-gnu:native", \
    "g++-loongarch64-linux-gnu:native", "libc-dev:loong64", "libstdc++-dev:loong64"] };
