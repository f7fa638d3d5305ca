#!/usr/bin/env bash
# Checks that the version set in CMakeLists.txt (project()) is the one every other place
# derives: qvl_version (tests/lib.sh), which the scripts read it with, gives what CMake read;
# the newest heading of CHANGELOG.md (below "## Unreleased", when there is one) is
# "## <version> - <YYYY-MM-DD>", as every other heading must be; the newest entry of
# debian/changelog reads "<version>-<Debian revision>"; the Arch and RPM recipes and the manual
# pages take the version from the build (a placeholder), never a number of their own. A tree
# unpacked from the source tarball has no debian/ (the Debian source package carries it):
# that check is left out there.
# usage: version_test.sh <project version> <source dir>
set -uo pipefail
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"

version=$1
source=$2

[[ $(qvl_version) == "$version" ]] ||
    fail "qvl_version reads '$(qvl_version)' from CMakeLists.txt, CMake read '$version'"

if [[ -e $source/debian/changelog ]]; then
    debian=$(qvl_debian_version)
    # A version without a revision is a native package's, which this one is not.
    [[ $debian =~ ^(.+)-[0-9][0-9A-Za-z.+~]*$ && ${BASH_REMATCH[1]} == "$version" ]] ||
        fail "the newest version in debian/changelog is '$debian', not '$version-<revision>'"
fi

# The spec's %changelog is made from these headings (packaging/dist.cmake).
# The changes not yet released may stand above them, under "## Unreleased".
headings=$(grep '^## ' "$source/CHANGELOG.md" | sed '1{/^## Unreleased$/d}')
odd=$(grep -vE '^## [^ ]+ - [0-9]{4}-[0-9]{2}-[0-9]{2}$' <<<"$headings")
[[ -z $odd ]] || fail "CHANGELOG.md: headings not '## <version> - <YYYY-MM-DD>':"$'\n'"$odd"
newest=$(head -n 1 <<<"$headings" | cut -d ' ' -f 2)
[[ $newest == "$version" ]] || fail "the newest version in CHANGELOG.md is '$newest', not '$version'"

# file:pattern of the line that carries the version, as a placeholder the build fills in.
for place in 'packaging/PKGBUILD.in:^pkgver=@QVL_VERSION@$' \
    'packaging/qvl-cli.spec.in:^Version: *@QVL_VERSION@$' \
    'man/qvl-cli.1:^\.TH .* "qvl\\-cli @PROJECT_VERSION@"' \
    'man/quorvel-sim.1:^\.TH .* "qvl\\-cli @PROJECT_VERSION@"'; do
    grep -qE "${place#*:}" "$source/${place%%:*}" ||
        fail "${place%%:*} does not take the version from the build (no line ${place#*:})"
done

finish "version $version: CMakeLists.txt and every place derived from it agree"
