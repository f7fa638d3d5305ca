# shellcheck shell=bash disable=SC2034  # the variables are for the scripts that source it
# The compiler and linker flags each distribution family builds its packages with by default:
# the rows of CI's build matrix (packaging/check-flags), and the flags packaging/check gives
# makepkg and rpmbuild. Sourced; `flag_set NAME` sets, for that row:
#   CXX             the compiler
#   CXXFLAGS        compiler flags, the preprocessor's included (CMake reads no CPPFLAGS)
#   LDFLAGS         link flags
#   build_type      CMAKE_BUILD_TYPE (None: the flags alone, as packagers build)
#   cmake_args      further cache settings the row needs (an array)
# and, for the two recipes, arch_cflags, arch_ldflags and arch_ltoflags (makepkg.conf's CFLAGS,
# LDFLAGS and LTOFLAGS; CXXFLAGS is CFLAGS plus arch_cxx_extra) and fedora_cxxflags and
# fedora_ldflags (rpm's %{build_cxxflags} and %{build_ldflags}).

# Every row, in the matrix's order.
flag_sets=(none debug debian-12 ubuntu-lto arch fedora clang-19 clang-19-thinlto)

# Arch Linux, x86_64: makepkg.conf as Arch's build tools install it (archlinux/devtools,
# config/makepkg/x86_64.conf at commit 7a9ef3bc57e9, taken 2026-12-17), whose
# OPTIONS=(... debug lto) make makepkg add DEBUG_CFLAGS ("-g") to the compiler flags and
# LTOFLAGS to the compiler and link flags.
arch_cflags="-march=x86-64 -mtune=generic -O2 -pipe -fno-plt -fexceptions"
arch_cflags+=" -Wp,-D_FORTIFY_SOURCE=3 -Wformat -Werror=format-security"
arch_cflags+=" -fstack-clash-protection -fcf-protection"
arch_cflags+=" -fno-omit-frame-pointer -mno-omit-leaf-frame-pointer"
arch_cxx_extra="-Wp,-D_GLIBCXX_ASSERTIONS"
arch_ldflags="-Wl,-O1 -Wl,--sort-common -Wl,--as-needed -Wl,-z,relro -Wl,-z,now"
arch_ldflags+=" -Wl,-z,pack-relative-relocs"
arch_ltoflags="-flto=auto"

# Fedora, x86_64: %{build_cxxflags} and %{build_ldflags} as redhat-rpm-config's macros define
# them (src.fedoraproject.org/rpms/redhat-rpm-config, rawhide, taken 2026-12-17), LTO on
# (%_lto_cflags, "-flto=auto -ffat-lto-objects", in both). Left out: the -specs= files, which
# only Fedora's gcc has (redhat-hardened-cc1 and -ld add -fPIE and -pie, which Debian's gcc
# does by default; redhat-annobin-cc1 loads the annobin plugin; redhat-package-notes adds an
# ELF note). openSUSE's %optflags are a subset of these with the same LTO flags.
fedora_lto="-flto=auto -ffat-lto-objects"
fedora_cxxflags="-O2 $fedora_lto -fexceptions -g -grecord-gcc-switches -pipe -Wall"
fedora_cxxflags+=" -Werror=format-security -Wp,-U_FORTIFY_SOURCE,-D_FORTIFY_SOURCE=3"
fedora_cxxflags+=" -Wp,-D_GLIBCXX_ASSERTIONS -fstack-protector-strong -m64 -march=x86-64"
fedora_cxxflags+=" -mtune=generic -fasynchronous-unwind-tables -fstack-clash-protection"
fedora_cxxflags+=" -fcf-protection -mtls-dialect=gnu2 -fno-omit-frame-pointer"
fedora_cxxflags+=" -mno-omit-leaf-frame-pointer"
fedora_ldflags="-Wl,-z,relro -Wl,--as-needed -Wl,-z,pack-relative-relocs -Wl,-z,now"
fedora_ldflags+=" -Wl,--build-id=sha1 $fedora_lto"

# Fedora's flags for its clang toolchain (%toolchain clang): the same, less what only gcc
# takes (-grecord-gcc-switches, -mtls-dialect=gnu2), with ThinLTO in place of gcc's LTO and
# lld, llvm-ar and llvm-ranlib, which read its bitcode. Debian 12's newest clang. Its debug
# information is DWARF 4 (-gdwarf-4): Debian 12's valgrind (3.19), which counts the heap
# allocations in the tests, gives up on the DWARF 5 that clang 19 writes by default.
fedora_clang_cxxflags=${fedora_cxxflags/ $fedora_lto/}
fedora_clang_cxxflags=${fedora_clang_cxxflags/ -g / -gdwarf-4 }
fedora_clang_cxxflags=${fedora_clang_cxxflags/ -grecord-gcc-switches/}
fedora_clang_cxxflags=${fedora_clang_cxxflags/ -mtls-dialect=gnu2/}
fedora_clang_ldflags=${fedora_ldflags/ $fedora_lto/}

flag_set() {
    CXX=g++
    CXXFLAGS=
    LDFLAGS=
    build_type=None
    cmake_args=()
    case $1 in
    # No flags at all: a bare packager's build (Debian's makepkg.conf sets none).
    none) ;;
    debug) build_type=Debug ;;
    # Debian 12's defaults, from this machine's dpkg-buildflags; Ubuntu's add LTO (its
    # dpkg-buildflags turns optimize=+lto on for amd64 and arm64).
    debian-12 | ubuntu-lto)
        local options=
        [[ $1 == debian-12 ]] || options=optimize=+lto
        CXXFLAGS="$(DEB_BUILD_MAINT_OPTIONS=$options dpkg-buildflags --get CPPFLAGS)"
        CXXFLAGS+=" $(DEB_BUILD_MAINT_OPTIONS=$options dpkg-buildflags --get CXXFLAGS)"
        LDFLAGS=$(DEB_BUILD_MAINT_OPTIONS=$options dpkg-buildflags --get LDFLAGS)
        ;;
    arch)
        CXXFLAGS="$arch_cflags $arch_cxx_extra -g $arch_ltoflags"
        LDFLAGS="$arch_ldflags $arch_ltoflags"
        ;;
    fedora)
        CXXFLAGS=$fedora_cxxflags
        LDFLAGS=$fedora_ldflags
        ;;
    # clang and clang-thinlto are the same rows with the system's default clang (packages
    # clang, lld and llvm), for a newer system than this one: tests/readme_clean_system_test.sh
    # runs them in Debian unstable. They are not in flag_sets.
    clang-19 | clang-19-thinlto | clang | clang-thinlto)
        local version=
        [[ $1 != clang-19* ]] || version=-19
        CXX=clang++$version
        CXXFLAGS=$fedora_clang_cxxflags
        LDFLAGS="$fedora_clang_ldflags -fuse-ld=lld"
        if [[ $1 == *-thinlto ]]; then
            CXXFLAGS+=" -flto=thin"
            LDFLAGS+=" -flto=thin"
            cmake_args=(-DCMAKE_AR="/usr/bin/llvm-ar$version" -DCMAKE_RANLIB="/usr/bin/llvm-ranlib$version")
        fi
        ;;
    *)
        echo "flag_set: no flag set named $1" >&2
        return 1
        ;;
    esac
}
