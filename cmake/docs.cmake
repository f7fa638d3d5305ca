# The manual pages, built into the build tree with the project's version in their footer,
# each also gzipped as Debian wants it.
find_program(QVL_GZIP gzip REQUIRED)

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

add_custom_target(docs ALL DEPENDS ${QVL_DOC_OUTPUTS})
