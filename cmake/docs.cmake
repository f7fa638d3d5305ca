# The documents that ship with the programs, built into the build tree: the manual pages
# with the project's version in their footer, each also gzipped as Debian wants it, and the
# package's copyright and changelog files, made from LICENSE and CHANGELOG.md. The version in
# project() is the one source of the version for all of them.
find_program(QVL_GZIP gzip REQUIRED)

set(QVL_PACKAGE_MAINTAINER "qvl-cli maintainers <maintainers@users.noreply.c-seed-2cee0cd3.example>"
    CACHE STRING "Maintainer named in the Debian package and its changelog")

# Makes <input>.gz beside <input>. gzip -n leaves out the input's name and time, so the same
# text gives the same bytes on every build. gzip gives its output the input's time; the touch
# makes the output newer than the input, as the build tool expects.
function(qvl_gzip_rule input)
    add_custom_command(OUTPUT ${input}.gz
        COMMAND ${QVL_GZIP} -9 -n -k -f ${input}
        COMMAND ${CMAKE_COMMAND} -E touch ${input}.gz
        DEPENDS ${input}
        VERBATIM)
endfunction()

# Manual pages: man/<page> carries @PROJECT_VERSION@ where the version goes.
set(QVL_MAN_PAGES qvl-cli.1 quorvel-sim.1)
set(QVL_MAN_DIR ${PROJECT_BINARY_DIR}/man)
set(QVL_DOC_OUTPUTS "")
foreach(page IN LISTS QVL_MAN_PAGES)
    configure_file(${PROJECT_SOURCE_DIR}/man/${page} ${QVL_MAN_DIR}/${page} @ONLY)
    qvl_gzip_rule(${QVL_MAN_DIR}/${page})
    list(APPEND QVL_DOC_OUTPUTS ${QVL_MAN_DIR}/${page}.gz)
endforeach()

# The copyright file in Debian's machine-readable format, holding the text of LICENSE.
set(QVL_DOC_DIR ${PROJECT_BINARY_DIR}/doc)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)
file(READ ${PROJECT_SOURCE_DIR}/LICENSE qvl_license)
if(NOT qvl_license MATCHES "Copyright \\(c\\) ([^\n]+)\n")
    message(FATAL_ERROR "LICENSE has no line 'Copyright (c) <year> <holder>'")
endif()
set(QVL_COPYRIGHT ${CMAKE_MATCH_1})
# The licence's own text starts after the copyright line; in the copyright file each line is
# indented by one space and an empty line is written as " .".
string(FIND "${qvl_license}" "${CMAKE_MATCH_0}" qvl_at)
string(LENGTH "${CMAKE_MATCH_0}" qvl_length)
math(EXPR qvl_at "${qvl_at} + ${qvl_length}")
string(SUBSTRING "${qvl_license}" ${qvl_at} -1 qvl_license)
string(STRIP "${qvl_license}" qvl_license)
string(REPLACE "\n\n" "\n.\n" qvl_license "${qvl_license}")
string(REPLACE "\n" "\n " QVL_LICENSE_TEXT " ${qvl_license}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/copyright.in ${QVL_DOC_DIR}/copyright @ONLY)

# The changelog, in the form of a Debian changelog, which a native package must ship.
add_custom_command(OUTPUT ${QVL_DOC_DIR}/changelog
    COMMAND ${CMAKE_COMMAND}
        -DINPUT=${PROJECT_SOURCE_DIR}/CHANGELOG.md
        -DOUTPUT=${QVL_DOC_DIR}/changelog
        -DPACKAGE=${PROJECT_NAME}
        -DVERSION=${PROJECT_VERSION}
        -DMAINTAINER=${QVL_PACKAGE_MAINTAINER}
        -P ${CMAKE_CURRENT_LIST_DIR}/debian/changelog.cmake
    DEPENDS ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${CMAKE_CURRENT_LIST_DIR}/debian/changelog.cmake
    VERBATIM)
qvl_gzip_rule(${QVL_DOC_DIR}/changelog)
list(APPEND QVL_DOC_OUTPUTS ${QVL_DOC_DIR}/changelog.gz)

add_custom_target(docs ALL DEPENDS ${QVL_DOC_OUTPUTS})
