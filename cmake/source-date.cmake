# The one time stamp of the release artefacts, so that two builds of the same commit give the
# same bytes: SOURCE_DATE_EPOCH when it is set (Debian's build tools set it from the package's
# changelog), else the time of the last commit, else, in a source tree without git history,
# the modification time of its CMakeLists.txt, which an unpacked source tarball keeps. Works
# in a script (cmake -P) as well as in a project.

# Sets `variable` to the time stamp, in seconds since 1970, for the source tree `source_dir`.
function(qvl_source_date_epoch variable source_dir)
    if(DEFINED ENV{SOURCE_DATE_EPOCH} AND NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
        if(NOT "$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
            message(FATAL_ERROR "SOURCE_DATE_EPOCH is '$ENV{SOURCE_DATE_EPOCH}', not a number")
        endif()
        set(${variable} "$ENV{SOURCE_DATE_EPOCH}" PARENT_SCOPE)
        return()
    endif()
    find_program(QVL_GIT git)
    if(QVL_GIT)
        execute_process(COMMAND ${QVL_GIT} -C ${source_dir} log -1 --format=%ct
            OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE
            RESULT_VARIABLE result ERROR_QUIET)
        if(result EQUAL 0 AND epoch MATCHES "^[0-9]+$")
            set(${variable} ${epoch} PARENT_SCOPE)
            return()
        endif()
    endif()
    file(TIMESTAMP ${source_dir}/CMakeLists.txt epoch "%s" UTC)
    set(${variable} ${epoch} PARENT_SCOPE)
endfunction()
