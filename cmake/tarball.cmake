# The release tarball: `cmake --build <build dir> --target tarball` (the release-static presets'
# builds are meant) makes qvl-cli-<version>-linux-<architecture>.tar.gz in the build folder,
# holding what an install does (the programs, the manual pages, the completions) below one
# top-level folder, plus README.md, LICENSE and CHANGELOG.md beside them, and writes SHA256SUMS next to it.
# cmake/tarball-pack.cmake packs it with fixed order, modes, owners and time, so that the same
# commit gives the same bytes wherever and whenever it is built.

# Only the tarball carries these at its top; an ordinary install and the .deb skip the
# component, as it is excluded from the default install.
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE
    ${PROJECT_SOURCE_DIR}/CHANGELOG.md
    DESTINATION . COMPONENT tarball EXCLUDE_FROM_ALL)

# GNU tar, for its options that fix the order, owners, modes and times of the entries, and gzip
# to compress what it packs. Each is looked for here, where it is used: docs.cmake also finds
# gzip (for the manual pages), and the cached result is shared.
find_program(QVL_TAR NAMES tar gtar REQUIRED)
find_program(QVL_GZIP gzip REQUIRED)
set(QVL_TARBALL_NAME "qvl-cli-${PROJECT_VERSION}-linux-${CMAKE_SYSTEM_PROCESSOR}")
set(qvl_tarball_programs qvl-cli)
if(TARGET quorvel-sim)
    list(APPEND qvl_tarball_programs quorvel-sim)
endif()
add_custom_target(tarball
    COMMAND ${CMAKE_COMMAND}
        -DBUILD_DIR=${PROJECT_BINARY_DIR}
        -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
        -DNAME=${QVL_TARBALL_NAME}
        -DTAR=${QVL_TAR}
        -DGZIP=${QVL_GZIP}
        -P ${CMAKE_CURRENT_LIST_DIR}/tarball-pack.cmake
    DEPENDS ${qvl_tarball_programs} docs
    COMMENT "Packing ${QVL_TARBALL_NAME}.tar.gz"
    VERBATIM)
