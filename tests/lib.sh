# shellcheck shell=bash
# Sourced by every script of the project (tests, demo, CI, release, packaging, benchmarks): the
# helpers they share. It needs nothing but bash, coreutils and grep (Essential on Debian), as
# .ci/run sources it on a fresh machine before anything is installed, and it travels in the
# source tarball, where the demo and the autopkgtest run from. Sourcing it defines names and
# sets no shell option.
#   qvl_root                              the top of the source tree this file is in
#   qvl_scratch_dir NAME                  a scratch directory removed however the script ends (scratch.sh)
#   qvl_fail MESSAGE...                   reports a failed check, "FAIL: MESSAGE", and sets qvl_failed=1
#   qvl_finish MESSAGE...                 exits 1 after any failed check, else prints MESSAGE, exits 0
#   qvl_require_tools TOOL...             skips the test (exit $QVL_SKIP) when a command is missing
#   qvl_wait_for_line FILE TEXT PID       waits until FILE holds TEXT, while PID runs (10 s at most)
#   qvl_sim_start LOG PROGRAM ARGS... starts quorvel-sim in the background, returns once it listens
#   qvl_step NAME | qvl_step end          times the steps of a long script, one line each
#   qvl_install_missing PACKAGE...        installs with apt-get the Debian packages not installed yet
#   qvl_is_clone_top DIR                  whether DIR is the top of a git clone
#   qvl_version                           the project's version, as CMakeLists.txt sets it
#   qvl_debian_version                    the newest version in debian/changelog (<upstream>-<revision>)

qvl_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# shellcheck source=tests/scratch.sh
source "$qvl_root/tests/scratch.sh"

# The exit status of a skipped test: each shell test's SKIP_RETURN_CODE in tests/CMakeLists.txt.
QVL_SKIP=77

qvl_failed=0
qvl_fail() {
    echo "FAIL: $*"
    qvl_failed=1
}

# The last statement of a test: its status is whether every check passed.
qvl_finish() {
    ((qvl_failed == 0)) || exit 1
    echo "$*"
    exit 0
}

qvl_require_tools() {
    local tool
    for tool in "$@"; do
        if ! command -v "$tool" >/dev/null; then
            echo "SKIP: $tool is not installed"
            exit "$QVL_SKIP"
        fi
    done
}

# qvl_wait_for_line FILE TEXT PID [SECONDS]: polls FILE every 50 ms until a line of it holds TEXT;
# gives up, returning 1, once process PID has ended or SECONDS (10 by default) have passed.
qvl_wait_for_line() {
    local file=$1 text=$2 pid=$3 polls=$((${4:-10} * 20))
    while ((polls-- > 0)); do
        if grep -qF -e "$text" "$file" 2>/dev/null; then
            return 0
        fi
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.05
    done
    # A line written just before the end still counts.
    grep -qF -e "$text" "$file" 2>/dev/null
}

# qvl_sim_start LOG PROGRAM ARGS...: starts quorvel-sim in the background with its standard error
# into LOG and sets qvl_sim_pid. Returns once it listens: it logs that after listen(), so a client
# can connect from then on (its socket file may stand before that, where the path is too long
# to be renamed into place). Otherwise prints LOG and returns 1.
qvl_sim_start() {
    local log=$1 program=$2
    shift 2
    "$program" "$@" 2>"$log" &
    qvl_sim_pid=$!
    if ! qvl_wait_for_line "$log" "quorvel-sim: listening on" "$qvl_sim_pid"; then
        echo "quorvel-sim did not start:" >&2
        cat "$log" >&2
        return 1
    fi
}

# Each step's time, for the budget of a long run: `qvl_step NAME` ends the step before (printing
# its seconds) and starts the next; `qvl_step end` ends the last.
qvl_step_name=
qvl_step_start=$SECONDS
qvl_step() {
    [[ -z $qvl_step_name ]] || echo "== $qvl_step_name: $((SECONDS - qvl_step_start)) s"
    qvl_step_name=$1
    qvl_step_start=$SECONDS
    [[ $1 == end ]] || echo "== $1"
}

# Needs root once something is missing; a package for another architecture is named
# package:architecture, which dpkg must know already (dpkg --add-architecture).
qvl_install_missing() {
    local package missing=()
    for package in "$@"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
            missing+=("$package")
    done
    ((${#missing[@]})) || return 0
    echo "== installing ${missing[*]}"
    DEBIAN_FRONTEND=noninteractive apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# A tree unpacked from the source tarball, or one that sits inside another repository, is not.
qvl_is_clone_top() {
    command -v git >/dev/null &&
        [[ $(git -C "$1" rev-parse --show-toplevel 2>/dev/null) == "$(realpath "$1")" ]]
}

# The version is set in one place, CMakeLists.txt's project(); everything else derives from it.
qvl_version() {
    local text
    text=$(<"$qvl_root/CMakeLists.txt")
    if [[ ! $text =~ project\(qvl-cli[[:space:]]+VERSION[[:space:]]+([0-9]+\.[0-9]+\.[0-9]+) ]]; then
        echo "qvl_version: no project(qvl-cli VERSION x.y.z) in $qvl_root/CMakeLists.txt" >&2
        return 1
    fi
    echo "${BASH_REMATCH[1]}"
}

# The first line of a Debian changelog: "<package> (<version>) <distribution>; urgency=...".
qvl_debian_version() {
    local first
    read -r first <"$qvl_root/debian/changelog" || return 1
    if [[ ! $first =~ ^qvl-cli\ \(([^\)]+)\)\  ]]; then
        echo "qvl_debian_version: no version on the first line of debian/changelog" >&2
        return 1
    fi
    echo "${BASH_REMATCH[1]}"
}
