# The release tarball: `cpack -G TGZ` in a build tree (the release-static one is meant) makes
# qvl-cli-<version>-linux-x86_64.tar.gz, holding what an install does (the programs, the manual
# pages, the completions) below one top-level folder, plus README.md and LICENSE beside them,
# and writes SHA256SUMS next to it. Included before cmake/install.cmake, whose include(CPack)
# picks up the settings here; they apply to the TGZ generator only, so the Debian package stays
# as it is.

# Only the tarball carries these two at its top; an ordinary install and the .deb skip the
# component, as it is excluded from the default install.
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION . COMPONENT tarball EXCLUDE_FROM_ALL)
if(EXISTS ${PROJECT_SOURCE_DIR}/LICENSE)
    install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION . COMPONENT tarball EXCLUDE_FROM_ALL)
endif()

set(QVL_TARBALL_NAME "qvl-cli-${PROJECT_VERSION}-linux-${CMAKE_SYSTEM_PROCESSOR}")
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_BINARY_DIR}/qvl-cpack-options.cmake)
file(WRITE ${CPACK_PROJECT_CONFIG_FILE} "
# Written by cmake/tarball.cmake: settings cpack reads for each generator it runs.
if(CPACK_GENERATOR STREQUAL \"TGZ\")
    # Paths below the top-level folder as below a prefix: bin/, share/man/, share/...
    set(CPACK_PACKAGING_INSTALL_PREFIX \"/\")
    set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
    set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
    # The default component (every other install rule) and the tarball's own, in one archive.
    set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
    set(CPACK_COMPONENTS_ALL Unspecified tarball)
    set(CPACK_INSTALL_CMAKE_PROJECTS
        \"${PROJECT_BINARY_DIR};${PROJECT_NAME};Unspecified;/;${PROJECT_BINARY_DIR};${PROJECT_NAME};tarball;/\")
    set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
    set(CPACK_PACKAGE_FILE_NAME \"${QVL_TARBALL_NAME}\")
    set(CPACK_ARCHIVE_FILE_NAME \"${QVL_TARBALL_NAME}\")
    set(CPACK_POST_BUILD_SCRIPTS \"${PROJECT_SOURCE_DIR}/cmake/tarball-checksums.cmake\")
endif()
")
