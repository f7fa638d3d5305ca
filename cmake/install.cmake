# Install rules and the Debian package: the programs, their manual pages, the copyright and
# changelog files and the shell completions, each where a Linux system looks for it. Included
# at the end of the top-level CMakeLists.txt, so every target defined there is known here.
include(GNUInstallDirs)

# Folders an install makes get these modes whatever the umask (files get fixed modes anyway), so
# a package built under umask 002 holds no group-writable folder and its bytes stay the same.
set(QVL_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${QVL_DIRECTORY_PERMISSIONS})
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${QVL_DIRECTORY_PERMISSIONS})

# The folder an install(CODE) rule below installs to, without DESTDIR: an absolute folder as it
# is, a relative one below the prefix, which is known only at install time.
function(qvl_install_path variable directory)
    if(IS_ABSOLUTE "${directory}")
        set(${variable} "${directory}" PARENT_SCOPE)
    else()
        set(${variable} "\${CMAKE_INSTALL_PREFIX}/${directory}" PARENT_SCOPE)
    endif()
endfunction()

install(TARGETS qvl-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The stand-in server ships alongside, for trying the client without a real Quorvel.
set(QVL_INSTALLED_PROGRAMS qvl-cli)
if(TARGET quorvel-sim)
    install(TARGETS quorvel-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    list(APPEND QVL_INSTALLED_PROGRAMS quorvel-sim)
endif()

# A stripped install (`--strip`, and cpack) also drops the .comment section, which only names
# the compilers that built the program: strip keeps it by default, Debian's tools remove it.
qvl_install_path(qvl_installed_bindir "${CMAKE_INSTALL_BINDIR}")
install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
        foreach(program ${QVL_INSTALLED_PROGRAMS})
            execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment
                \"\$ENV{DESTDIR}${qvl_installed_bindir}/\${program}\"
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
# LICENSE too, as other distributions expect; in a component of its own, which the Debian
# package leaves out, since there the copyright file holds the licence.
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT license)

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
# /usr/share/zsh/vendor-completions; /usr/share/zsh/site-functions is not on its fpath. So by
# default an install to /usr (the .deb, or Debian's own packaging) uses vendor-completions and
# any other prefix site-functions; the choice waits until install time because cpack installs
# this same build with prefix /usr. Packagers of other distributions set the folder.
set(QVL_ZSH_COMPLETION_DIR "" CACHE STRING
    "Folder for the zsh completions, absolute or below the prefix (empty: \
${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions for prefix /usr, else .../site-functions)")
if(QVL_ZSH_COMPLETION_DIR STREQUAL "")
    qvl_install_path(qvl_zsh_dir "${CMAKE_INSTALL_DATADIR}/zsh")
    set(qvl_zsh_dir "${qvl_zsh_dir}/\${qvl_zsh_subdir}")
else()
    qvl_install_path(qvl_zsh_dir "${QVL_ZSH_COMPLETION_DIR}")
endif()
# file(INSTALL) adds DESTDIR itself.
install(CODE "
    if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
        set(qvl_zsh_subdir vendor-completions)
    else()
        set(qvl_zsh_subdir site-functions)
    endif()
    file(INSTALL DESTINATION \"${qvl_zsh_dir}\" TYPE FILE FILES ${QVL_ZSH_COMPLETIONS})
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
# Every entry of the package, and the ar members around them, carry one time: cpack takes it
# from SOURCE_DATE_EPOCH, which this file, read by cpack before it packs, sets from the last
# commit when the caller has not (cmake/source-date.cmake).
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/qvl-cpack-options.cmake)
file(WRITE ${CPACK_PROJECT_CONFIG_FILE} "
# Written by cmake/install.cmake; cpack reads it for each generator it runs.
include(\"${CMAKE_CURRENT_LIST_DIR}/source-date.cmake\")
qvl_source_date_epoch(qvl_epoch \"${PROJECT_SOURCE_DIR}\")
set(ENV{SOURCE_DATE_EPOCH} \${qvl_epoch})
")
include(CPack)
