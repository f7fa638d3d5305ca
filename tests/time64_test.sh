#!/usr/bin/env bash
# Checks that the programs of a 32-bit build have a 64-bit time_t and off_t, on this machine
# (an ARM program runs under qemu-user through binfmt_misc). Each argument is a Debian package
# (unpacked here) or a folder holding qvl-cli and quorvel-sim, such as build/release-static-armv7.
#   symbols  a dynamically linked program imports none of glibc's entry points for a 32-bit
#            time_t or off_t, and quorvel-sim reads the clock through __clock_gettime64; a
#            static one (musl) holds none of musl's compatibility functions for a 32-bit time_t
#            and the 64-bit clock_gettime
#   a save   quorvel-sim, with its wall clock moved to February 2040 (tests/clock_shift_preload.cc,
#            built here with the target's cross compiler and preloaded), names a replay after
#            the moved clock; a static program cannot be preloaded, and is left to the first check
# Needs readelf, nm, and the target's g++ and C library (g++-arm-linux-gnueabihf, libc6-dev:armhf).
# usage: tests/time64_test.sh <package.deb | folder>...
set -euo pipefail
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"

# glibc's names for a 32-bit time_t or off_t on a 32-bit target, each of which a build with
# _FILE_OFFSET_BITS=64 and _TIME_BITS=64 calls by another name (__clock_gettime64, open64,
# __fstat64_time64, __ppoll64 and so on). fcntl64 and fstat64 take a 64-bit off_t but a 32-bit
# time_t; __ppoll_chk is the fortified ppoll of glibc before 2.37, which passes a 64-bit time_t
# to the 32-bit ppoll.
narrow_glibc='time gettimeofday clock_gettime clock_getres clock_nanosleep nanosleep timespec_get
    stat fstat lstat fstatat stat64 fstat64 lstat64 fstatat64 __xstat __fxstat __lxstat
    open openat creat lseek ftruncate truncate mmap pread pwrite preadv pwritev sendfile
    fallocate posix_fallocate posix_fadvise lockf fcntl fcntl64 ppoll __ppoll_chk select pselect
    sendmsg recvmsg recvmmsg setsockopt getsockopt sigtimedwait getrlimit setrlimit ioctl
    futimens utimensat utime utimes futimes lutimes localtime localtime_r gmtime gmtime_r mktime
    timegm difftime getrusage wait3 wait4 timerfd_settime timerfd_gettime timer_settime
    timer_gettime sem_timedwait pthread_cond_timedwait pthread_mutex_timedlock'

declare -A cross_triplets=([ARM]=arm-linux-gnueabihf)

tmp=
qvl_sim_pid=
# shellcheck disable=SC2317 # called by the EXIT trap
cleanup() {
    if [[ -n $qvl_sim_pid ]]; then
        kill "$qvl_sim_pid" 2>/dev/null
        wait "$qvl_sim_pid" 2>/dev/null
    fi
    if [[ -n $tmp ]]; then
        rm -rf "$tmp"
    fi
}
trap cleanup EXIT
qvl_scratch_dir time64
tmp=$qvl_scratch

# check_symbols PROGRAM: the first check, for one program.
check_symbols() {
    local program=$1 name=${1##*/} header
    header=$(readelf -hlW "$program") || { qvl_fail "readelf cannot read $program"; return; }
    grep -q 'Class: *ELF32' <<<"$header" || { qvl_fail "$program is not a 32-bit program"; return; }
    if grep -q 'Requesting program interpreter' <<<"$header"; then
        local imported narrow
        imported=$(readelf --dyn-syms -W "$program" | awk '$7 == "UND" {sub(/@.*/, "", $8); print $8}')
        # None found (grep's status 1) is the good outcome.
        narrow=$(grep -xF -f <(tr -s ' \n' '\n' <<<"$narrow_glibc" | sed '/^$/d') <<<"$imported") ||
            true
        [[ -z $narrow ]] || qvl_fail "$program imports the 32-bit time or offset ones of: ${narrow//$'\n'/ }"
        if [[ $name == quorvel-sim ]]; then
            grep -qxF __clock_gettime64 <<<"$imported" ||
                qvl_fail "$program does not read the clock through __clock_gettime64"
        fi
    else
        local symbols
        symbols=$(nm "$program" 2>&1)
        # A stripped program would pass the search below for want of symbols.
        grep -q ' T main$' <<<"$symbols" || { qvl_fail "no symbol table in $program"; return; }
        local narrow
        narrow=$(awk '$3 ~ /time32|gettime32/ {print $3}' <<<"$symbols")
        [[ -z $narrow ]] || qvl_fail "$program links musl's 32-bit time functions: ${narrow//$'\n'/ }"
        if [[ $name == quorvel-sim ]]; then
            grep -q ' __clock_gettime64$' <<<"$symbols" ||
                qvl_fail "$program does not hold the 64-bit clock_gettime"
        fi
    fi
}

# check_save FOLDER: the second check, for the programs in FOLDER.
check_save() {
    local folder=$1 machine triplet
    if ! readelf -lW "$folder/quorvel-sim" | grep -q 'Requesting program interpreter'; then
        echo "$folder/quorvel-sim is static: no save with a moved clock"
        return
    fi
    machine=$(readelf -h "$folder/quorvel-sim" | sed -n 's/^ *Machine: *//p')
    triplet=${cross_triplets[$machine]:-}
    [[ -n $triplet ]] || { qvl_fail "no cross compiler known for $machine"; return; }
    local preload=$tmp/clock_shift_$triplet.so
    if [[ ! -e $preload ]]; then
        "$triplet-g++" -std=c++20 -O2 -fPIC -shared -fno-exceptions -Wl,--as-needed \
            -o "$preload" "$qvl_root/tests/clock_shift_preload.cc" ||
            { qvl_fail "cannot build the clock's preload with $triplet-g++"; return; }
    fi

    # 2040-02-03 04:05:06 UTC, past the end of a 32-bit time_t (2038-01-19 03:14:07 UTC).
    local moved=2211854706 out=$tmp/out-${folder//\//_}
    local shift=$((moved - $(date +%s)))
    mkdir -p "$out"
    local socket=$tmp/qvl.sock
    # Only the server's clock is moved; the client runs as it is.
    qvl_sim_start "$tmp/sim.log" env LD_PRELOAD="$preload" QVL_CLOCK_SHIFT="$shift" \
        "$folder/quorvel-sim" -ipc "$socket" -mode replay -output-dir "$out" -save-seconds 0 ||
        { qvl_fail "quorvel-sim did not start"; return; }
    local earliest=$(($(date +%s) + shift)) path
    path=$("$folder/qvl-cli" -ipc "$socket" save-replay 30) || qvl_fail "save-replay failed"
    local latest=$(($(date +%s) + shift))
    "$folder/qvl-cli" -ipc "$socket" stop >/dev/null || qvl_fail "stop failed"
    wait "$qvl_sim_pid" || qvl_fail "quorvel-sim exited with $?"
    qvl_sim_pid=

    # replay_YYYY-MM-DD_HH-MM-SS_30s.txt, a time between the request and the reply.
    local name=${path##*/}
    if [[ $name =~ ^replay_([0-9]{4}-[0-9]{2}-[0-9]{2})_([0-9]{2})-([0-9]{2})-([0-9]{2})_30s\.txt$ ]]; then
        local saved
        saved=$(date -u -d "${BASH_REMATCH[1]} ${BASH_REMATCH[2]}:${BASH_REMATCH[3]}:${BASH_REMATCH[4]}" +%s)
        if ((saved >= earliest && saved <= latest)); then
            echo "$folder/quorvel-sim, its clock at $(date -u -d "@$earliest" '+%F %T') UTC: $name"
        else
            qvl_fail "the save made at $(date -u -d "@$earliest" '+%F %T') UTC is named $name"
        fi
    else
        qvl_fail "the save is named \"$name\""
    fi
    [[ -f $path ]] || qvl_fail "no file $path"
}

for target in "$@"; do
    folder=$target
    if [[ $target == *.deb ]]; then
        folder=$tmp/$(basename "$target" .deb)
        dpkg-deb --extract "$target" "$folder" || { qvl_fail "cannot unpack $target"; continue; }
        folder=$folder/usr/bin
    fi
    for program in qvl-cli quorvel-sim; do
        if [[ -x $folder/$program ]]; then
            check_symbols "$folder/$program"
        else
            qvl_fail "no $folder/$program"
        fi
    done
    [[ -x $folder/quorvel-sim && -x $folder/qvl-cli ]] && check_save "$folder"
done
qvl_finish "64-bit time and offsets: all checks passed"
