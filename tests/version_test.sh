#!/usr/bin/env bash
# Checks that the version set in CMakeLists.txt (project()) is the newest one in CHANGELOG.md,
# whose newest heading must read "## <version> - <YYYY-MM-DD>", and the upstream part of the
# newest in debian/changelog, which reads "<version>-<Debian revision>". A tree unpacked from
# the source tarball has no debian/ (the Debian source package carries it): only CHANGELOG.md.
# usage: version_test.sh <project version> <source dir>
set -uo pipefail

version=$1
source=$2

# The first line of a Debian changelog: "<package> (<version>) <distribution>; urgency=...".
# A version without a revision is a native package's, which this one is not.
pairs=()
if [[ -e $source/debian/changelog ]]; then
    debian=$(sed -n '1s/^qvl-cli (\([^)]*\)) .*/\1/p' "$source/debian/changelog")
    if [[ $debian =~ ^(.+)-[0-9][0-9A-Za-z.+~]*$ ]]; then
        debian=${BASH_REMATCH[1]}
    else
        debian="$debian, without a Debian revision"
    fi
    pairs+=("debian/changelog:$debian")
fi
markdown=$(sed -n 's/^## \([^ ]*\) - [0-9]\{4\}-[0-9]\{2\}-[0-9]\{2\}$/\1/p' "$source/CHANGELOG.md" |
    head -1)

failed=0
pairs+=("CHANGELOG.md:$markdown")
for pair in "${pairs[@]}"; do
    if [[ ${pair#*:} != "$version" ]]; then
        echo "FAIL: the newest version in ${pair%%:*} is '${pair#*:}', CMakeLists.txt says '$version'"
        failed=1
    fi
done
((failed == 0)) && echo "version $version: CMakeLists.txt and ${pairs[*]%%:*} agree"
((failed == 0))
