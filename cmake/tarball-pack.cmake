# Packs the release tarball of a build tree; run by the `tarball` target (cmake/tarball.cmake):
#   cmake -DBUILD_DIR=<build> -DSOURCE_DIR=<source> -DNAME=<top folder> -DTAR=<GNU tar>
#         -DGZIP=<gzip> -P tarball-pack.cmake
# Installs the default and the `tarball` components, stripped, into a staging folder, packs it
# as <build>/<NAME>.tar.gz and writes <build>/SHA256SUMS for it. The entries are sorted by
# name, owned by root (0/0), have modes 0755 (folders and programs) or 0644 (the rest) whatever
# the umask, and all carry the time of cmake/source-date.cmake; gzip -n leaves out the name and
# time it would write in its header.
cmake_minimum_required(VERSION 3.22)

foreach(name BUILD_DIR SOURCE_DIR NAME TAR GZIP)
    if(NOT DEFINED ${name} OR "${${name}}" STREQUAL "" OR "${${name}}" MATCHES "-NOTFOUND$")
        message(FATAL_ERROR "tarball-pack.cmake: -D${name}=... is required (GNU tar and gzip)")
    endif()
endforeach()
include(${CMAKE_CURRENT_LIST_DIR}/source-date.cmake)
qvl_source_date_epoch(epoch ${SOURCE_DIR})

set(staging ${BUILD_DIR}/tarball-staging)
file(REMOVE_RECURSE ${staging})
foreach(component Unspecified tarball)
    execute_process(
        COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${staging}/${NAME}
            --component ${component} --strip
        OUTPUT_QUIET
        RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "installing the ${component} component into ${staging} failed")
    endif()
endforeach()

set(tarball ${BUILD_DIR}/${NAME}.tar.gz)
execute_process(
    COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C
        ${TAR} --create --file=- --directory=${staging} --format=gnu --sort=name
            --owner=0 --group=0 --numeric-owner --mode=u=rwX,go=rX --mtime=@${epoch} ${NAME}
    COMMAND ${GZIP} -9 -n
    OUTPUT_FILE ${tarball}
    RESULTS_VARIABLE results)
if(NOT results STREQUAL "0;0")
    file(REMOVE ${tarball})
    message(FATAL_ERROR "packing ${tarball} failed (tar and gzip exited with ${results})")
endif()
file(REMOVE_RECURSE ${staging})

# In the form `sha256sum -c SHA256SUMS` checks, in the folder of the tarball.
file(SHA256 ${tarball} hash)
file(WRITE ${BUILD_DIR}/SHA256SUMS "${hash}  ${NAME}.tar.gz\n")
message(STATUS "${tarball} and ${BUILD_DIR}/SHA256SUMS written")
