# shellcheck shell=bash
# Sourced by every script of the project (tests, demo, CI, release, packaging, benchmarks): the
# helpers they share. It needs nothing but bash, coreutils and grep (Essential on Debian), as
# .ci/run sources it on a fresh machine before anything is installed, and it travels in the
# source tarball, where the demo and the autopkgtest run from. Sourcing it defines names and
# sets no shell option.
# Functions:
#   qvl_scratch_dir NAME        a scratch directory, removed however the script ends (scratch.sh)
#   qvl_fail MESSAGE...         reports a failed check, "FAIL: MESSAGE", and goes on
#   qvl_abort MESSAGE...        reports a failed check and exits 1 at once: nothing after it
#                               can be checked
#   qvl_finish MESSAGE...       a test's last statement: exits 1 after any failed check, else
#                               prints MESSAGE and exits 0
#   qvl_require_tools TOOL...   skips the test (exit $QVL_SKIP) when a command is missing
#   qvl_wait_for_line FILE TEXT PID
#                               waits until FILE holds TEXT, while PID runs (10 s at most)
#   qvl_sim_start LOG PROGRAM ARGS...
#                               starts quorvel-sim in the background, returns once it listens
#   qvl_step NAME | qvl_step end
#                               times the steps of a long script, one line each
#   qvl_install_missing PACKAGE...
#                               installs with apt-get the Debian packages not installed yet
#   qvl_is_clone_top DIR        whether DIR is the top of a git clone
#   qvl_version                 the project's version, as CMakeLists.txt sets it
#   qvl_debian_version          the newest version in debian/changelog (<upstream>-<revision>)
#   qvl_purge_leftovers ROOT    the files of the package's list still under ROOT after a purge
#   qvl_doc_block FILE LINE     the one ```sh block of a Markdown file that holds LINE whole
#   qvl_doc_section_block FILE HEADING
#                               the first ```sh block of a Markdown file's section
# Variables it sets (a script reads them; it may clear qvl_sim_pid once it has ended that server):
#   qvl_root                    the top of the source tree this file is in
#   QVL_SKIP                    77, the exit status of a skipped test
#   qvl_failed                  1 once qvl_fail has reported a failed check, else 0
#   qvl_scratch                 the folder the last qvl_scratch_dir made (and QVL_TEST_SCRATCH,
#                               exported)
#   qvl_sim_pid                 the process qvl_sim_start started
#   qvl_step_name, qvl_step_start   the step qvl_step is timing, and when it began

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

qvl_abort() {
    qvl_fail "$@"
    exit 1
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

# qvl_purge_leftovers ROOT: reads a package's paths (absolute, as dpkg-deb --contents or
# dpkg-query -L list them) and prints each one still under ROOT ("" for this system) after
# the package was purged: every file of the package must go, and its own folders (named
# qvl-cli); those the system shares, such as /usr/bin, stay.
qvl_purge_leftovers() {
    local root=$1 path
    while read -r path; do
        path=${path%/}
        [[ $path == /?* ]] || continue
        if [[ -e $root$path || -L $root$path ]] && [[ ! -d $root$path || $path == */qvl-cli ]]; then
            echo "$path"
        fi
    done
}

# qvl_doc_block FILE LINE: prints the ```sh block of the Markdown FILE that holds LINE as a
# whole line: a command as the docs print it, for a test to run. Fails, saying so, unless
# exactly one block holds it.
qvl_doc_block() {
    local status=0
    awk -v line="$2" '
        /^```/ && block {block = 0; if (holds) {printf "%s", text; found++}; next}
        /^```sh$/ {block = 1; holds = 0; text = ""; next}
        block {text = text $0 "\n"; if ($0 == line) holds = 1}
        END {exit found == 1 ? 0 : 1}' "$1" || status=$?
    if ((status != 0)); then
        echo "qvl_doc_block: not one \`\`\`sh block of $1 holds the line: $2" >&2
    fi
    return "$status"
}

# qvl_doc_section_block FILE HEADING: prints the first ```sh block of the section of the
# Markdown FILE that starts at the line HEADING (e.g. "## What a packager installs"), before
# the next heading. Fails, saying so, when the section holds none.
qvl_doc_section_block() {
    local status=0
    awk -v heading="$2" '
        !block && $0 == heading {section = 1; next}
        !block && section && /^#/ {exit}
        section && /^```/ && block {found = 1; exit}
        section && /^```sh$/ {block = 1; next}
        block {print}
        END {exit found ? 0 : 1}' "$1" || status=$?
    if ((status != 0)); then
        echo "qvl_doc_section_block: no \`\`\`sh block under \"$2\" in $1" >&2
    fi
    return "$status"
}
