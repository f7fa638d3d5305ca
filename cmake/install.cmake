# Install rules: the programs, their manual pages, the licence and the shell completions, each
# where a Linux system looks for it. debian/ packages what they install. Included at the end of
# the top-level CMakeLists.txt, so every target defined there is known here.
include(GNUInstallDirs)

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

# A stripped install (`--strip`, as the tarball's) also drops the .comment section, which only
# names the compilers that built the program: strip keeps it by default, Debian's dh_strip
# removes it.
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
# The licence, in <prefix>/share/doc/qvl-cli as other distributions expect; in a component of
# its own, which the tarball leaves out (it has LICENSE at its top). The Debian package holds
# the licence in debian/copyright instead.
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

# zsh searches <prefix>/share/zsh/site-functions as built upstream, and that is the folder by
# default for every prefix. A distribution whose zsh reads packaged completions from elsewhere
# names its folder: Debian's reads /usr/share/zsh/vendor-completions, which debian/rules sets.
set(QVL_ZSH_COMPLETION_DIR "${CMAKE_INSTALL_DATADIR}/zsh/site-functions" CACHE STRING
    "Folder for the zsh completions, absolute or below the prefix")
# Empty, as a build tree configured by an earlier version may hold it, is the default too.
if(QVL_ZSH_COMPLETION_DIR STREQUAL "")
    set_property(CACHE QVL_ZSH_COMPLETION_DIR PROPERTY VALUE "${CMAKE_INSTALL_DATADIR}/zsh/site-functions")
endif()
install(FILES ${QVL_ZSH_COMPLETIONS} DESTINATION ${QVL_ZSH_COMPLETION_DIR})
