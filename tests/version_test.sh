#!/usr/bin/env bash
# Checks that the version set in CMakeLists.txt (project()) is the newest one in
# debian/changelog, which names the Debian package's version, and in CHANGELOG.md, whose newest
# heading must read "## <version> - <YYYY-MM-DD>".
# usage: version_test.sh <project version> <source dir>
set -uo pipefail

version=$1
source=$2

# The first line of a Debian changelog: "<package> (<version>) <distribution>; urgency=...".
debian=$(sed -n '1s/^qvl-cli (\([^)]*\)) .*/\1/p' "$source/debian/changelog")
markdown=$(sed -n 's/^## \([^ ]*\) - [0-9]\{4\}-[0-9]\{2\}-[0-9]\{2\}$/\1/p' "$source/CHANGELOG.md" |
    head -1)

failed=0
for pair in "debian/changelog:$debian" "CHANGELOG.md:$markdown"; do
    if [[ ${pair#*:} != "$version" ]]; then
        echo "FAIL: the newest version in ${pair%%:*} is '${pair#*:}', CMakeLists.txt says '$version'"
        failed=1
    fi
done
((failed == 0)) && echo "version $version: CMakeLists.txt, debian/changelog and CHANGELOG.md agree"
((failed == 0))
