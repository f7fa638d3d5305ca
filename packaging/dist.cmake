# Makes the source tarball of the last commit and the packaging recipes that build from it:
#   cmake -DOUTPUT_DIR=<folder> -DVERSION=<version> -P packaging/dist.cmake
# where <version> is the project's, CMakeLists.txt's (qvl_version in tests/lib.sh reads it;
# release/run passes it, the packaging test CMake's own PROJECT_VERSION)
# writes into <folder>:
#   qvl-cli-<version>.tar.gz  every file of the last commit (HEAD) but those .gitattributes marks
#                             export-ignore (debian/) below qvl-cli-<version>/, as
#                             git archive packs it: entries in the commit's order, owned by
#                             root, modes 0644 or 0755 and the commit's time; gzip -n leaves
#                             its own name and time out. cmake/source-date.txt in it carries
#                             the commit's time for a build from the unpacked tree (see
#                             cmake/source-date.cmake);
#   PKGBUILD, qvl-cli.spec    packaging/*.in with that version, the
#                             tarball's SHA-256 and, for the spec, a %changelog entry for each
#                             release in CHANGELOG.md; packaging/qvl-cli.rpmlintrc beside them.
#                             When the environment's QVL_SIGNING_KEY holds the release key's
#                             fingerprint, the PKGBUILD takes the tarball's signature
#                             (<tarball>.asc) and names the key in validpgpkeys, and the spec
#                             checks the signature with %gpgverify against the key's public
#                             half, qvl-cli-release-key.asc; release/sign writes both files.
# The same commit gives the same bytes wherever it is checked out, whatever the umask, time
# zone or locale. Uncommitted changes are not in the tarball; a warning says so. Outside a git
# clone (in a tree unpacked from the tarball) it writes nothing and warns.
cmake_minimum_required(VERSION 3.22)

if(NOT DEFINED OUTPUT_DIR OR OUTPUT_DIR STREQUAL "")
    message(FATAL_ERROR "dist.cmake: -DOUTPUT_DIR=<folder> is required")
endif()
if(NOT DEFINED VERSION OR NOT VERSION MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+$")
    message(FATAL_ERROR "dist.cmake: -DVERSION=<x.y.z>, the project's version, is required")
endif()
set(QVL_VERSION ${VERSION})
get_filename_component(source_dir "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
get_filename_component(OUTPUT_DIR "${OUTPUT_DIR}" ABSOLUTE)
# The maintainer named in the recipes (the PKGBUILD's Maintainer line, the spec's %changelog):
# debian/control's Maintainer, the one place a maintainer sets their name and address.
file(STRINGS "${source_dir}/debian/control" QVL_PACKAGER REGEX "^Maintainer: " LIMIT_COUNT 1)
string(REGEX REPLACE "^Maintainer: *" "" QVL_PACKAGER "${QVL_PACKAGER}")
if(NOT QVL_PACKAGER MATCHES "^[^<>]+ <[^<>@ ]+@[^<>@ ]+>$")
    message(FATAL_ERROR "debian/control names no maintainer as 'Name <address>'")
endif()

# The tarball is made from git's record of the commit, so the tree must be a clone's top. A
# tree unpacked from a source tarball is not; release/run packs the rest from it all the same.
include("${source_dir}/cmake/source-date.cmake")
qvl_is_clone_top(clone_top "${source_dir}")
if(NOT clone_top)
    message(WARNING "${source_dir} is not the top of a git clone: no source tarball or recipes "
        "written (they are made from a clone's last commit)")
    return()
endif()
execute_process(COMMAND ${QVL_GIT} -C ${source_dir} status --porcelain --untracked-files=no
    OUTPUT_VARIABLE changes)
if(NOT changes STREQUAL "")
    message(WARNING "the source tarball holds the last commit, without these changes:\n${changes}")
endif()

file(MAKE_DIRECTORY "${OUTPUT_DIR}")
set(name qvl-cli-${QVL_VERSION})
set(tarball "${OUTPUT_DIR}/${name}.tar.gz")
# Settings a user's git configuration may hold that would change the bytes: the modes (from
# tar.umask, 0002 by default) and line endings.
execute_process(
    COMMAND ${QVL_GIT} -C ${source_dir} -c tar.umask=0022 -c core.autocrlf=false -c core.eol=lf
        archive --format=tar --prefix=${name}/ HEAD
    COMMAND gzip -9 -n
    OUTPUT_FILE "${tarball}"
    RESULTS_VARIABLE results)
if(NOT results STREQUAL "0;0")
    file(REMOVE "${tarball}")
    message(FATAL_ERROR "packing ${tarball} failed (git archive and gzip exited with ${results})")
endif()
file(SHA256 "${tarball}" QVL_SOURCE_SHA256)

# The spec's %changelog: an entry for each "## <version> - <YYYY-MM-DD>" heading of
# CHANGELOG.md, newest first. The version test (tests/version_test.sh) holds the headings to
# that form and the newest to the project's version.
file(STRINGS "${source_dir}/CHANGELOG.md" headings
    REGEX "^## [^ ]+ - [0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]$")
set(QVL_RPM_CHANGELOG "")
foreach(heading IN LISTS headings)
    string(REGEX MATCH "^## ([^ ]+) - (.*)$" heading "${heading}")
    set(version ${CMAKE_MATCH_1})
    # RPM's form of the date, "Thu Dec 17 2026", in English whatever the locale.
    execute_process(COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C TZ=UTC
            date -u -d ${CMAKE_MATCH_2} "+%a %b %d %Y"
        OUTPUT_VARIABLE date OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    if(NOT QVL_RPM_CHANGELOG STREQUAL "")
        string(APPEND QVL_RPM_CHANGELOG "\n")
    endif()
    string(APPEND QVL_RPM_CHANGELOG "* ${date} ${QVL_PACKAGER} - ${version}-1\n"
        "- Release ${version}: CHANGELOG.md lists its changes.\n")
endforeach()
string(STRIP "${QVL_RPM_CHANGELOG}" QVL_RPM_CHANGELOG)

# The signature's lines of each recipe, or none without a release key. The fingerprint is
# written into the recipes, so it must be one: 40 hexadecimal digits (64 for a v6 key).
set(QVL_PKGBUILD_SIGNATURE "")
set(QVL_PKGBUILD_SIGNATURE_SUM "")
set(QVL_PKGBUILD_VALIDPGPKEYS "")
set(QVL_SPEC_SIGNATURE_SOURCES "")
set(QVL_SPEC_GPGVERIFY "")
string(REPLACE " " "" fingerprint "$ENV{QVL_SIGNING_KEY}")
if(NOT fingerprint STREQUAL "")
    if(NOT fingerprint MATCHES "^([0-9A-Fa-f]*)$")
        message(FATAL_ERROR "QVL_SIGNING_KEY is not a key's fingerprint: $ENV{QVL_SIGNING_KEY}")
    endif()
    string(LENGTH "${fingerprint}" length)
    if(NOT length EQUAL 40 AND NOT length EQUAL 64)
        message(FATAL_ERROR "QVL_SIGNING_KEY is not a key's full fingerprint: $ENV{QVL_SIGNING_KEY}")
    endif()
    string(TOUPPER "${fingerprint}" fingerprint)
    set(QVL_PKGBUILD_SIGNATURE " \"$pkgname-$pkgver.tar.gz.asc\"")
    set(QVL_PKGBUILD_SIGNATURE_SUM " 'SKIP'")
    set(QVL_PKGBUILD_VALIDPGPKEYS "\nvalidpgpkeys=('${fingerprint}')")
    string(CONCAT QVL_SPEC_SIGNATURE_SOURCES
        "\nSource1:        %{name}-%{version}.tar.gz.asc"
        "\n# The release key's public half; its fingerprint: ${fingerprint}."
        "\nSource2:        qvl-cli-release-key.asc"
        "\nBuildRequires:  gnupg2")
    set(QVL_SPEC_GPGVERIFY
        "\n%{gpgverify} --keyring='%{SOURCE2}' --signature='%{SOURCE1}' --data='%{SOURCE0}'")
endif()

configure_file("${CMAKE_CURRENT_LIST_DIR}/PKGBUILD.in" "${OUTPUT_DIR}/PKGBUILD" @ONLY)
configure_file("${CMAKE_CURRENT_LIST_DIR}/qvl-cli.spec.in" "${OUTPUT_DIR}/qvl-cli.spec" @ONLY)
configure_file("${CMAKE_CURRENT_LIST_DIR}/qvl-cli.rpmlintrc" "${OUTPUT_DIR}/qvl-cli.rpmlintrc"
    COPYONLY)
message(STATUS "${tarball}, PKGBUILD, qvl-cli.spec and qvl-cli.rpmlintrc written")
