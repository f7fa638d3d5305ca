#!/usr/bin/env bash
# Checks of the static release build that QVL_TEST_PROGRAMS names (CI points it at each
# build/release-static*); exits 77 (skipped) when it is not set. Programs of another
# architecture run through qemu-user, which binfmt_misc starts for them.
#   no-allocator  qvl-cli is static-pie and links no allocator: memcheck cannot count a static
#                 program's allocations, so this shows there is none that could be called
#   tarball       the tarball that the `tarball` target made there matches SHA256SUMS, holds
#                 the expected files with fixed order, owners, modes and time, its programs are
#                 static-pie for the architecture in its name, and they run
# usage: static_build_test.sh no-allocator|tarball
# shellcheck source-path=SCRIPTDIR
set -euo pipefail

# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"

mode=$1
build=${QVL_TEST_PROGRAMS:-}
if [[ -z $build ]]; then
    echo "SKIP: QVL_TEST_PROGRAMS does not name a static build"
    exit "$QVL_SKIP"
fi

tmp=
qvl_sim_pid=
# shellcheck disable=SC2317 # called by the EXIT trap
cleanup() {
    if [[ -n $qvl_sim_pid ]]; then
        kill "$qvl_sim_pid" 2>/dev/null || true
        wait "$qvl_sim_pid" 2>/dev/null || true
    fi
    if [[ -n $tmp ]]; then
        rm -rf "$tmp"
    fi
}
trap cleanup EXIT

# The architecture in the tarball's name for an ELF program, from readelf's Machine line.
architecture_of() {
    case $(readelf -h "$1" | sed -n 's/^ *Machine: *//p') in
        *X86-64) echo x86_64 ;;
        AArch64) echo aarch64 ;;
        ARM) echo armv7 ;;
        *) echo unknown ;;
    esac
}

# Fails unless the program is static-pie: position-independent, no loader, no shared library.
check_static_pie() {
    local program=$1 headers
    headers=$(readelf -lhdW "$program") || { qvl_fail "readelf cannot read $program"; return 1; }
    ! grep -q 'INTERP' <<<"$headers" || qvl_fail "$program asks for a dynamic loader"
    ! grep -q '(NEEDED)' <<<"$headers" || qvl_fail "$program needs shared libraries"
    grep -q 'Type: *DYN' <<<"$headers" || qvl_fail "$program is not position-independent"
    return 0
}

check_no_allocator() {
    local program=$build/qvl-cli
    [[ -x $program ]] || { qvl_fail "no $program"; return; }
    check_static_pie "$program" || return
    local symbols
    symbols=$(nm "$program" 2>&1) || true
    # A stripped program would pass the search below for want of symbols.
    grep -q ' T main$' <<<"$symbols" || { qvl_fail "no symbol table in $program"; return; }
    local allocators
    allocators=$(awk '$3 ~ /^(malloc|calloc|realloc|free|aligned_alloc|posix_memalign|memalign|__libc_malloc.*|__simple_malloc)$/' <<<"$symbols")
    [[ -z $allocators ]] || qvl_fail "$program links an allocator: $allocators"
}

check_tarball() {
    local arch
    arch=$(architecture_of "$build/qvl-cli")
    local tarballs=("$build"/qvl-cli-*-linux-"$arch".tar.gz)
    if ((${#tarballs[@]} != 1)) || [[ ! -f ${tarballs[0]} ]]; then
        qvl_fail "expected one qvl-cli-*-linux-$arch.tar.gz in $build"
        return
    fi
    local tarball=${tarballs[0]}
    (cd "$build" && sha256sum --check --strict SHA256SUMS) || qvl_fail "SHA256SUMS does not match"

    # What makes two packings of the same files the same bytes: entries in name order, owned
    # by 0/0, folders and programs 0755 and the rest 0644 (never the umask's group write),
    # one time for all; and a gzip header without a time (bytes 4 to 7).
    local listing
    listing=$(tar -tvzf "$tarball" --numeric-owner --full-time) || qvl_fail "cannot list $tarball"
    local names
    names=$(awk '{print $6}' <<<"$listing")
    [[ $names == "$(LC_ALL=C sort <<<"$names")" ]] || qvl_fail "entries are not in name order"
    local odd
    odd=$(awk '$2 != "0/0" ||
        ($1 != "drwxr-xr-x" && $1 != "-rw-r--r--" && !($1 == "-rwxr-xr-x" && $6 ~ /\/bin\//))' \
        <<<"$listing")
    [[ -z $odd ]] || qvl_fail "entries with another owner or mode:"$'\n'"$odd"
    (($(awk '{print $4, $5}' <<<"$listing" | sort -u | wc -l) == 1)) ||
        qvl_fail "entries carry different times"
    [[ $(od -An -tx1 -j4 -N4 "$tarball" | tr -d ' ') == 00000000 ]] ||
        qvl_fail "the gzip header carries a time"

    qvl_scratch_dir tarball
    tmp=$qvl_scratch
    tar -xzf "$tarball" -C "$tmp" || { qvl_fail "cannot unpack $tarball"; return; }
    local name
    name=$(basename "$tarball" .tar.gz)
    local root=$tmp/$name
    local file
    for file in bin/qvl-cli bin/quorvel-sim share/man/man1/qvl-cli.1 share/man/man1/quorvel-sim.1 \
        share/bash-completion/completions/qvl-cli share/fish/vendor_completions.d/qvl-cli.fish \
        share/zsh/site-functions/_qvl-cli README.md LICENSE; do
        # Manual pages may be gzipped.
        [[ -e $root/$file || -e $root/$file.gz ]] || qvl_fail "$name lacks $file"
    done
    for file in bin/qvl-cli bin/quorvel-sim; do
        check_static_pie "$root/$file"
        [[ $(architecture_of "$root/$file") == "$arch" ]] ||
            qvl_fail "$file is built for $(architecture_of "$root/$file"), not $arch"
    done

    # The unpacked programs run: the client's usage text, and a status against the server.
    local out
    out=$("$root/bin/qvl-cli" --help) || qvl_fail "qvl-cli --help failed"
    [[ $out == "usage: qvl-cli -ipc <socket_path> <command>"* ]] || qvl_fail "unexpected usage: $out"
    local socket=$tmp/qvl.sock
    qvl_sim_start "$tmp/sim.log" "$root/bin/quorvel-sim" -ipc "$socket" -output-dir "$tmp" \
        -save-seconds 0 || { qvl_fail "quorvel-sim did not start"; return; }
    out=$("$root/bin/qvl-cli" -ipc "$socket" status) || qvl_fail "status against quorvel-sim failed"
    [[ $out == running ]] || qvl_fail "status printed: $out"
    "$root/bin/qvl-cli" -ipc "$socket" stop >/dev/null || qvl_fail "stop failed"
    wait "$qvl_sim_pid" || qvl_fail "quorvel-sim exited with $?"
    qvl_sim_pid=
}

case $mode in
    no-allocator) check_no_allocator ;;
    tarball) check_tarball ;;
    *)
        echo "usage: static_build_test.sh no-allocator|tarball" >&2
        exit 2
        ;;
esac
qvl_finish "static build, $mode: all checks passed"
