#!/usr/bin/env bash
# Checks which time stamp cmake/source-date.cmake gives a source tree: SOURCE_DATE_EPOCH when
# set; in a source tarball's tree, the commit time that git archive wrote into it, also when
# the tree sits inside another repository; in a clone, its last commit's time, also when the
# clone is reached through a symbolic link; and in a tree without either that sits inside
# another repository, its CMakeLists.txt's time, never that repository's last commit's.
# Exits 77 (skipped) without git.
# usage: source_date_test.sh <source dir>
# shellcheck source-path=SCRIPTDIR
set -euo pipefail

source=$1
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"
qvl_require_tools git

qvl_scratch_dir source-date
tmp=$qvl_scratch
trap 'rm -rf "$tmp"' EXIT

cat >"$tmp/print.cmake" <<END
include("$source/cmake/source-date.cmake")
qvl_source_date_epoch(epoch "\${SOURCE_DIR}")
message("\${epoch}")
END

# The times the fixtures carry, each different from the others.
project_commit=1700000000
outer_commit=1750000000
file_time=1600000000

# commit <repository> <time>: commits all its files at that time.
commit() {
    git -C "$1" add -A
    GIT_COMMITTER_DATE=@$2 GIT_AUTHOR_DATE=@$2 git -C "$1" -c user.name=test \
        -c user.email=test@example.invalid commit --quiet -m "at $2"
}
# new_repository <folder> <time>: a repository with one file, committed at that time.
new_repository() {
    mkdir -p "$1"
    git -C "$1" init --quiet
    echo outer >"$1/README"
    commit "$1" "$2"
}
# project_tree <folder>: the files source-date.cmake reads, with the file time above; the time
# stamp file as a clone holds it (the source may be a tarball's tree, where it is filled in).
project_tree() {
    mkdir -p "$1/cmake"
    cp "$source/CMakeLists.txt" "$source/.gitattributes" "$1/"
    printf '%s\n' "\$Format:%ct\$" >"$1/cmake/source-date.txt"
    find "$1" -exec touch -h -d "@$file_time" {} +
}

# The project's own repository, and, inside another one, a source tarball's tree made from it
# by git archive and a copy of its files without git.
project_tree "$tmp/clone"
git -C "$tmp/clone" init --quiet
commit "$tmp/clone" "$project_commit"
ln -s clone "$tmp/link"
new_repository "$tmp/outer" "$outer_commit"
git -C "$tmp/clone" archive --prefix=unpacked/ HEAD | tar -x -C "$tmp/outer"
project_tree "$tmp/outer/copied"
commit "$tmp/outer" "$outer_commit"

# name | tree | SOURCE_DATE_EPOCH | expected
cases=(
    "SOURCE_DATE_EPOCH, whatever the tree|clone|1234|1234"
    "a clone: its last commit|clone||$project_commit"
    "a clone reached through a symbolic link: its last commit|link||$project_commit"
    "a tarball's tree inside another repository: the commit it was made from|outer/unpacked||$project_commit"
    "a copy without git inside another repository: its file time|outer/copied||$file_time"
)
for row in "${cases[@]}"; do
    IFS='|' read -r name tree epoch expected <<<"$row"
    got=$(SOURCE_DATE_EPOCH=$epoch cmake -DSOURCE_DIR="$tmp/$tree" -P "$tmp/print.cmake" 2>&1) || true
    if [[ $got != "$expected" ]]; then
        qvl_fail "$name: got '$got', expected $expected"
    fi
done
qvl_finish "source-date: all ${#cases[@]} cases passed"
