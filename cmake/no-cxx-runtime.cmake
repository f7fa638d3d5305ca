# The programs never need the C++ runtime (libstdc++ or libc++, shared or static): loading it
# costs more than a whole run of the client and a heap allocation before main. They are linked
# without it, whatever the compiler flags, so that a reference into it fails the link instead
# of loading the runtime unseen; cmake/link-no-cxx-runtime says why when it does. Only the two
# programs: the tests and benchmarks are C++ programs of the usual kind.

# A sanitizer's runtime is itself a C++ program that the compiler driver links only along with
# the default libraries; a sanitizer build is a test build, so the rule is not enforced there.
if("${CMAKE_CXX_FLAGS} ${CMAKE_EXE_LINKER_FLAGS}" MATCHES "-fsanitize=")
    set(QVL_NO_CXX_RUNTIME_DEFAULT OFF)
else()
    set(QVL_NO_CXX_RUNTIME_DEFAULT ON)
endif()
option(QVL_NO_CXX_RUNTIME "Link the programs without the C++ runtime, failing on any reference"
    ${QVL_NO_CXX_RUNTIME_DEFAULT})

# The standard library's hardened-mode check, defined by the project (src/runtime.cc); a
# library, so that only a program built with the checks on takes it in.
add_library(qvl_runtime STATIC src/runtime.cc)

# Links `target` without the C++ runtime: -nodefaultlibs drops every library the C++ driver
# adds (libstdc++, libm, libgcc_s), and the C library and GCC's static helper library (64-bit
# division and bit counts on 32-bit ARM) are named instead, in one group as they call each
# other. A toolchain whose link names its libraries itself (the static musl builds) says so in
# QVL_TOOLCHAIN_LINKS_C_ONLY and keeps its own.
# Called after the target's own target_link_libraries, naming every static library it links
# (also those another brings in), so that each comes before the C library in the link line.
function(qvl_link_without_cxx_runtime target)
    target_link_libraries(${target} PRIVATE qvl_runtime)
    if(NOT QVL_NO_CXX_RUNTIME)
        return()
    endif()
    if(NOT QVL_TOOLCHAIN_LINKS_C_ONLY)
        target_link_options(${target} PRIVATE -nodefaultlibs)
        target_link_libraries(${target} PRIVATE -Wl,--start-group -lc -lgcc -Wl,--end-group)
    endif()
    set_property(TARGET ${target} PROPERTY CXX_LINKER_LAUNCHER
        ${PROJECT_SOURCE_DIR}/cmake/link-no-cxx-runtime ${target})
endfunction()
