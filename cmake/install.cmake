# Install rules and the Debian package: the programs, their manual pages, the copyright and
# changelog files and the shell completions, each where a Linux system looks for it. Included
# at the end of the top-level CMakeLists.txt, so every target defined there is known here.
include(GNUInstallDirs)

install(TARGETS qvl-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The stand-in server ships alongside, for trying the client without a real Quorvel.
set(QVL_INSTALLED_PROGRAMS qvl-cli)
if(TARGET quorvel-sim)
    install(TARGETS quorvel-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    list(APPEND QVL_INSTALLED_PROGRAMS quorvel-sim)
endif()

# A stripped install (`--strip`, and cpack) also drops the .comment section, which only names
# the compilers that built the program: strip keeps it by default, Debian's tools remove it.
install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
        foreach(program ${QVL_INSTALLED_PROGRAMS})
            execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment
                \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/\${program}\"
                RESULT_VARIABLE qvl_strip_result)
            if(NOT qvl_strip_result EQUAL 0)
                message(FATAL_ERROR \"removing .comment from \${program} failed\")
            endif()
        endforeach()
    endif()
")

# Manual pages gzipped with gzip -9n, as Debian requires; man reads them as they are.
foreach(page IN LISTS QVL_MAN_PAGES)
    install(FILES ${QVL_MAN_DIR}/${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
# The licence in Debian's copyright format and the release notes, in <prefix>/share/doc/qvl-cli.
install(FILES ${QVL_DOC_DIR}/copyright ${QVL_DOC_DIR}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DOCDIR})

# bash-completion loads completions/<command name> the first time the command is completed.
install(FILES ${PROJECT_SOURCE_DIR}/completions/qvl-cli.bash
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
    RENAME qvl-cli)
install(FILES ${PROJECT_SOURCE_DIR}/completions/qvl-cli.fish
    DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)

# quorvel-sim's completions go beside its program: bash loads qvl-cli.bash, which completes
# both programs, under this name too.
set(QVL_ZSH_COMPLETIONS "${PROJECT_SOURCE_DIR}/completions/_qvl-cli")
if(TARGET quorvel-sim)
    install(FILES ${PROJECT_SOURCE_DIR}/completions/qvl-cli.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME quorvel-sim)
    install(FILES ${PROJECT_SOURCE_DIR}/completions/quorvel-sim.fish
        DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
    list(APPEND QVL_ZSH_COMPLETIONS "${PROJECT_SOURCE_DIR}/completions/_quorvel-sim")
endif()

# zsh searches <prefix>/share/zsh/site-functions as built upstream, and Debian's zsh does so
# for /usr/local. Under /usr, though, Debian's zsh reads packaged completions from
# /usr/share/zsh/vendor-completions; /usr/share/zsh/site-functions is not on its fpath. So an
# install to /usr (the .deb, or a distribution's own packaging) uses vendor-completions. The
# choice waits until install time because cpack installs this same build with prefix /usr.
install(CODE "
    if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
        set(qvl_zsh_completion_dir vendor-completions)
    else()
        set(qvl_zsh_completion_dir site-functions)
    endif()
    file(INSTALL
        DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/zsh/\${qvl_zsh_completion_dir}\"
        TYPE FILE
        FILES ${QVL_ZSH_COMPLETIONS})
")

# The Debian package: `cpack -G DEB` in the build directory.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qvl-cli)
set(CPACK_PACKAGE_CONTACT "${QVL_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "command-line client for Quorvel's control socket")
# Debian wants the long description wrapped; each line below becomes one line of it, and a
# line of a single "." separates paragraphs.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
    "qvl-cli sends one command to a running Quorvel over its Unix domain control"
    "socket: pause or resume the recording, start or stop a recording during"
    "replay, stop the recording, save the replay buffer, or check whether Quorvel"
    "is running. The commands that save a file wait until it is written and print"
    "its path, which suits scripts and hotkeys. Completions for bash, zsh and fish"
    "are included."
    "."
    "The package also holds quorvel-sim, a stand-in server that speaks the same"
    "protocol as Quorvel's control socket and keeps a recorder's state, for"
    "trying qvl-cli and testing scripts where Quorvel is not installed.")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# cpack installs the component that holds every install rule above by its name, so that it
# records what it staged in install_manifest_Unspecified.txt. Installing everything instead
# would overwrite install_manifest.txt with the package's /usr paths, and uninstalling a
# `cmake --install` by that file would then delete the package's files.
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};Unspecified;/")
# dpkg-shlibdeps (from dpkg-dev) derives the exact library versions from the binaries;
# without it, the C library, which is all qvl-cli links, is named by hand.
find_program(QVL_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(QVL_DPKG_SHLIBDEPS)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
    set(CPACK_DEBIAN_PACKAGE_DEPENDS libc6)
endif()
include(CPack)
