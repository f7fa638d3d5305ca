# Run by cpack after it has built the tarball, which is still in cpack's work folder then:
# writes SHA256SUMS where the tarball goes (the build tree), in the format
# `sha256sum -c SHA256SUMS` checks.
set(qvl_sums "")
foreach(qvl_package IN LISTS CPACK_PACKAGE_FILES)
    file(SHA256 ${qvl_package} qvl_hash)
    get_filename_component(qvl_name ${qvl_package} NAME)
    string(APPEND qvl_sums "${qvl_hash}  ${qvl_name}\n")
endforeach()
file(WRITE ${CPACK_PACKAGE_DIRECTORY}/SHA256SUMS "${qvl_sums}")
message(STATUS "qvl-cli: ${CPACK_PACKAGE_DIRECTORY}/SHA256SUMS written")
