# Install rules and the Debian package: the programs, their manual pages and the shell
# completions, each where a Linux system looks for it. Included at the end of the top-level
# CMakeLists.txt, so every target defined there is known here.
include(GNUInstallDirs)

install(TARGETS qvl-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/man/qvl-cli.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The stand-in server ships alongside, for trying the client without a real Quorvel.
if(TARGET quorvel-sim)
    install(TARGETS quorvel-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
if(EXISTS ${PROJECT_SOURCE_DIR}/man/quorvel-sim.1)
    install(FILES ${PROJECT_SOURCE_DIR}/man/quorvel-sim.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

# bash-completion loads completions/<command name> the first time the command is completed.
install(FILES ${PROJECT_SOURCE_DIR}/completions/qvl-cli.bash
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
    RENAME qvl-cli)
install(FILES ${PROJECT_SOURCE_DIR}/completions/qvl-cli.fish
    DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)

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
        FILES \"${PROJECT_SOURCE_DIR}/completions/_qvl-cli\")
")

# quorvel-sim's completions go beside its program: bash loads qvl-cli.bash, which completes
# both programs, under this name too; the zsh directory is chosen as for _qvl-cli above.
if(TARGET quorvel-sim)
    install(FILES ${PROJECT_SOURCE_DIR}/completions/qvl-cli.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME quorvel-sim)
    install(FILES ${PROJECT_SOURCE_DIR}/completions/quorvel-sim.fish
        DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
    install(CODE "
        set(qvl_zsh_completion_dir site-functions)
        if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
            set(qvl_zsh_completion_dir vendor-completions)
        endif()
        file(INSTALL
            DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/zsh/\${qvl_zsh_completion_dir}\"
            TYPE FILE
            FILES \"${PROJECT_SOURCE_DIR}/completions/_quorvel-sim\")
    ")
endif()

# The Debian package: `cpack -G DEB` in the build directory.
set(QVL_PACKAGE_MAINTAINER "qvl-cli maintainers <maintainers@users.noreply.c-seed-2cee0cd3.example>"
    CACHE STRING "Maintainer named in the Debian package")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qvl-cli)
set(CPACK_PACKAGE_CONTACT "${QVL_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "command-line client for Quorvel's control socket")
# Debian wants the long description wrapped; each line below becomes one line of it.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
    "qvl-cli sends one command to a running Quorvel over its Unix domain control"
    "socket: pause or resume the recording, start or stop a recording during"
    "replay, stop the recording, save the replay buffer, or check whether Quorvel"
    "is running. The commands that save a file wait until it is written and print"
    "its path, which suits scripts and hotkeys. Completions for bash, zsh and fish"
    "are included.")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# dpkg-shlibdeps (from dpkg-dev) derives the exact library versions from the binaries;
# without it, the C library, which is all qvl-cli links, is named by hand.
find_program(QVL_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(QVL_DPKG_SHLIBDEPS)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
    set(CPACK_DEBIAN_PACKAGE_DEPENDS libc6)
endif()
include(CPack)
