# The one time stamp of the release artefacts, so that two builds of the same commit give the
# same bytes. Taken from the first of these that gives one:
#   1. SOURCE_DATE_EPOCH, when it is set (Debian's build tools set it from the package's
#      changelog);
#   2. cmake/source-date.txt, which `git archive` writes the commit's time into (export-subst in
#      .gitattributes), so an unpacked source tarball carries the time of the commit it holds;
#      in a clone the file holds the placeholder and is passed over;
#   3. the time of the last commit, when the source tree is the top of its git repository (and
#      not a folder inside another repository, such as a distribution's packaging repository,
#      whose commits have nothing to do with this source);
#   4. the modification time of the tree's CMakeLists.txt.
# Works in a script (cmake -P) as well as in a project.

# Sets `variable` to whether `source_dir` is the top of a git clone, as git is found (QVL_GIT):
# false without git, in a tree unpacked from a source tarball, and in a folder inside another
# repository. (qvl_is_clone_top in tests/lib.sh is the scripts' form of it.)
function(qvl_is_clone_top variable source_dir)
    set(${variable} FALSE PARENT_SCOPE)
    find_program(QVL_GIT git)
    if(QVL_GIT)
        execute_process(COMMAND ${QVL_GIT} -C ${source_dir} rev-parse --show-toplevel
            OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE
            RESULT_VARIABLE result ERROR_QUIET)
        # git names the top with every symbolic link resolved.
        file(REAL_PATH "${source_dir}" source_real)
        if(result EQUAL 0 AND top STREQUAL source_real)
            set(${variable} TRUE PARENT_SCOPE)
        endif()
    endif()
endfunction()

# Sets `variable` to the time stamp, in seconds since 1970, for the source tree `source_dir`.
function(qvl_source_date_epoch variable source_dir)
    if(DEFINED ENV{SOURCE_DATE_EPOCH} AND NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
        if(NOT "$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
            message(FATAL_ERROR "SOURCE_DATE_EPOCH is '$ENV{SOURCE_DATE_EPOCH}', not a number")
        endif()
        set(${variable} "$ENV{SOURCE_DATE_EPOCH}" PARENT_SCOPE)
        return()
    endif()
    set(stamp_file "${source_dir}/cmake/source-date.txt")
    if(EXISTS "${stamp_file}")
        file(STRINGS "${stamp_file}" epoch REGEX "^[0-9]+$" LIMIT_COUNT 1)
        if(NOT epoch STREQUAL "")
            set(${variable} ${epoch} PARENT_SCOPE)
            return()
        endif()
    endif()
    qvl_is_clone_top(clone_top "${source_dir}")
    if(clone_top)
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
