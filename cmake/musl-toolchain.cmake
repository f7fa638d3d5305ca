# Toolchain for static-pie programs against musl (Debian's musl-tools): GCC's driver with musl's
# headers, start files and C library in place of glibc's. The programs use only header-only C++,
# so libstdc++'s headers are used and nothing of libstdc++ is linked; code that needed its
# library would fail to link here.
#
# musl-gcc itself is not used: its specs always link Scrt1.o and ask for musl's dynamic loader,
# so `-static-pie` through it gives a dynamically linked program. GCC's own driver handles
# `-static-pie` (rcrt1.o, the self-relocating start) and finds musl's files first through -B.

set(QVL_MUSL_INCLUDE_DIR /usr/include/x86_64-linux-musl CACHE PATH "musl's C headers")
set(QVL_MUSL_LIBRARY_DIR /usr/lib/x86_64-linux-musl CACHE PATH "musl's libc.a and start files")
if(NOT EXISTS ${QVL_MUSL_INCLUDE_DIR}/stdio.h OR NOT EXISTS ${QVL_MUSL_LIBRARY_DIR}/rcrt1.o)
    message(FATAL_ERROR "musl not found in ${QVL_MUSL_INCLUDE_DIR} and ${QVL_MUSL_LIBRARY_DIR}; "
        "install musl-tools (apt-get install musl-tools)")
endif()

# The C driver, not g++: it links no C++ runtime.
find_program(QVL_MUSL_CC NAMES x86_64-linux-gnu-gcc gcc REQUIRED)
set(CMAKE_CXX_COMPILER ${QVL_MUSL_CC})

# libstdc++'s headers for this GCC, and GCC's own (stddef.h, stdarg.h and the like).
execute_process(COMMAND ${QVL_MUSL_CC} -dumpversion
    OUTPUT_VARIABLE qvl_gcc_version OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${QVL_MUSL_CC} -print-multiarch
    OUTPUT_VARIABLE qvl_gcc_multiarch OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${QVL_MUSL_CC} -print-file-name=include
    OUTPUT_VARIABLE qvl_gcc_include OUTPUT_STRIP_TRAILING_WHITESPACE)
set(qvl_cxx_include /usr/include/c++/${qvl_gcc_version})
set(qvl_cxx_target_include /usr/include/${qvl_gcc_multiarch}/c++/${qvl_gcc_version})
if(NOT EXISTS ${qvl_cxx_include}/cstdio OR NOT EXISTS ${qvl_cxx_target_include}/bits/c++config.h)
    message(FATAL_ERROR "libstdc++'s headers for GCC ${qvl_gcc_version} not found; "
        "install g++ (apt-get install g++)")
endif()

# Only these directories, in this order: libstdc++'s wrappers such as <cstdlib> reach the C
# headers with #include_next, so musl's must come after them. libstdc++'s configuration asks
# __GLIBC_PREREQ, which only glibc defines; as 0 it takes the paths for a C library that is not
# glibc. (The release preset's _FORTIFY_SOURCE is a no-op here: musl's headers have no
# fortified variants.)
string(JOIN " " CMAKE_CXX_FLAGS_INIT
    -nostdinc
    -isystem ${qvl_cxx_include}
    -isystem ${qvl_cxx_target_include}
    -isystem ${QVL_MUSL_INCLUDE_DIR}
    -isystem ${qvl_gcc_include}
    "'-D__GLIBC_PREREQ(major,minor)=0'")
# -B puts musl's rcrt1.o, crti.o, crtn.o and libc.a ahead of glibc's; crtbeginS.o, crtendS.o and
# libgcc come from GCC, as with musl-gcc.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static-pie -B${QVL_MUSL_LIBRARY_DIR}/")
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

# Libraries and packages built for glibc (GoogleTest, Google Benchmark) must not be found.
set(CMAKE_FIND_ROOT_PATH ${QVL_MUSL_LIBRARY_DIR})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
