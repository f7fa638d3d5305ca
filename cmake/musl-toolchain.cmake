# Toolchain for static-pie programs against musl, for x86_64, aarch64 or armv7 (hard float):
# GCC's driver for the target (Debian's gcc, gcc-aarch64-linux-gnu or gcc-arm-linux-gnueabihf)
# with musl's headers, start files and C library for that target (musl-dev of its
# architecture) in place of glibc's. The programs use only header-only C++, so libstdc++'s
# headers are used and nothing of libstdc++ is linked; code that needed its library would fail
# to link here.
#
# musl-gcc itself is not used: its specs always link Scrt1.o and ask for musl's dynamic loader,
# so `-static-pie` through it gives a dynamically linked program. GCC's own driver handles
# `-static-pie` (rcrt1.o, the self-relocating start) and finds musl's files first through -B.

# The target, picked by the preset; the cache keeps it for later runs of cmake.
set(QVL_STATIC_ARCH x86_64 CACHE STRING "Target of the static build: x86_64, aarch64 or armv7")
# A try_compile project reads the toolchain file again without the cache; this hands it on.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QVL_STATIC_ARCH)
# Each target's GNU triplet (its cross compiler's prefix), musl's triplet (Debian's multiarch
# folders of musl-dev) and Debian's name of the architecture (musl-dev:<name>).
if(QVL_STATIC_ARCH STREQUAL "x86_64")
    set(qvl_gnu_triplet x86_64-linux-gnu)
    set(qvl_musl_triplet x86_64-linux-musl)
    set(qvl_debian_arch amd64)
elseif(QVL_STATIC_ARCH STREQUAL "aarch64")
    set(qvl_gnu_triplet aarch64-linux-gnu)
    set(qvl_musl_triplet aarch64-linux-musl)
    set(qvl_debian_arch arm64)
elseif(QVL_STATIC_ARCH STREQUAL "armv7")
    set(qvl_gnu_triplet arm-linux-gnueabihf)
    set(qvl_musl_triplet arm-linux-musleabihf)
    set(qvl_debian_arch armhf)
else()
    message(FATAL_ERROR "QVL_STATIC_ARCH is '${QVL_STATIC_ARCH}'; x86_64, aarch64 or armv7")
endif()
# The tarball is named after it (cmake/tarball.cmake).
set(CMAKE_SYSTEM_PROCESSOR ${QVL_STATIC_ARCH})
# A build for another architecture than the host's is a cross build.
if(QVL_STATIC_ARCH STREQUAL CMAKE_HOST_SYSTEM_PROCESSOR)
    set(qvl_cross_build OFF)
else()
    set(qvl_cross_build ON)
    set(CMAKE_SYSTEM_NAME Linux)
endif()

# Debian's multiarch folders of musl-dev for the target.
set(QVL_MUSL_INCLUDE_DIR /usr/include/${qvl_musl_triplet} CACHE PATH "musl's C headers")
set(QVL_MUSL_LIBRARY_DIR /usr/lib/${qvl_musl_triplet} CACHE PATH "musl's libc.a and start files")
if(NOT EXISTS ${QVL_MUSL_INCLUDE_DIR}/stdio.h OR NOT EXISTS ${QVL_MUSL_LIBRARY_DIR}/rcrt1.o)
    if(qvl_cross_build)
        set(qvl_musl_package "musl-dev:${qvl_debian_arch} (after dpkg --add-architecture ${qvl_debian_arch})")
    else()
        set(qvl_musl_package musl-tools)
    endif()
    message(FATAL_ERROR "musl not found in ${QVL_MUSL_INCLUDE_DIR} and ${QVL_MUSL_LIBRARY_DIR}; "
        "install ${qvl_musl_package}")
endif()

# The C driver, not g++: it links no C++ runtime. The host's plain gcc will do for its own
# architecture.
if(qvl_cross_build)
    find_program(QVL_MUSL_CC NAMES ${qvl_gnu_triplet}-gcc REQUIRED)
else()
    find_program(QVL_MUSL_CC NAMES ${qvl_gnu_triplet}-gcc gcc REQUIRED)
endif()
set(CMAKE_CXX_COMPILER ${QVL_MUSL_CC})
# CMake finds a cross compiler's binutils by its name only for g++ or c++, so they are named
# here: strip (for `cmake --install --strip`), ar and ranlib for the target.
if(qvl_cross_build)
    foreach(qvl_tool STRIP AR RANLIB OBJCOPY NM READELF)
        string(TOLOWER ${qvl_tool} qvl_tool_name)
        find_program(CMAKE_${qvl_tool} ${qvl_gnu_triplet}-${qvl_tool_name} REQUIRED)
    endforeach()
endif()

# libstdc++'s headers for this GCC, and GCC's own (stddef.h, stdarg.h and the like). The native
# compiler's are in /usr/include, a cross compiler's below /usr/<triplet>.
execute_process(COMMAND ${QVL_MUSL_CC} -dumpversion
    OUTPUT_VARIABLE qvl_gcc_version OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${QVL_MUSL_CC} -print-file-name=include
    OUTPUT_VARIABLE qvl_gcc_include OUTPUT_STRIP_TRAILING_WHITESPACE)
set(qvl_cxx_include /usr/include/c++/${qvl_gcc_version})
set(qvl_cxx_target_include /usr/include/${qvl_gnu_triplet}/c++/${qvl_gcc_version})
if(NOT EXISTS ${qvl_cxx_target_include}/bits/c++config.h)
    set(qvl_cxx_include /usr/${qvl_gnu_triplet}/include/c++/${qvl_gcc_version})
    set(qvl_cxx_target_include ${qvl_cxx_include}/${qvl_gnu_triplet})
endif()
if(NOT EXISTS ${qvl_cxx_include}/cstdio OR NOT EXISTS ${qvl_cxx_target_include}/bits/c++config.h)
    message(FATAL_ERROR "libstdc++'s headers for ${qvl_gnu_triplet}-gcc ${qvl_gcc_version} "
        "not found; install the matching g++ (g++ or g++-${qvl_gnu_triplet})")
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
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
# The link goes through the C compiler driver, which adds no C++ runtime, or names its libraries
# itself (armv7): cmake/no-cxx-runtime.cmake leaves it as it is.
set(QVL_TOOLCHAIN_LINKS_C_ONLY ON)

if(QVL_STATIC_ARCH STREQUAL "armv7")
    # Debian's arm-linux-gnueabihf-gcc takes -static-pie but links a dynamic program with it (its
    # specs know only -static and -pie). So the link is spelled out: musl's self-relocating
    # start rcrt1.o, GCC's start and end files for shared objects, and a static, position-
    # independent output without a program interpreter. libc.a and libgcc.a call each other
    # (libgcc's division helpers raise through musl's raise), hence one group.
    foreach(qvl_file crtbeginS.o crtendS.o)
        execute_process(COMMAND ${QVL_MUSL_CC} -print-file-name=${qvl_file}
            OUTPUT_VARIABLE qvl_${qvl_file} OUTPUT_STRIP_TRAILING_WHITESPACE)
    endforeach()
    execute_process(COMMAND ${QVL_MUSL_CC} -print-libgcc-file-name
        OUTPUT_VARIABLE qvl_libgcc OUTPUT_STRIP_TRAILING_WHITESPACE)
    set(CMAKE_EXE_LINKER_FLAGS_INIT
        "-nostdlib -nostartfiles -Wl,-static -Wl,-pie -Wl,--no-dynamic-linker -Wl,-z,text")
    set(CMAKE_CXX_LINK_EXECUTABLE
        "<CMAKE_CXX_COMPILER> <FLAGS> <CMAKE_CXX_LINK_FLAGS> <LINK_FLAGS> ${QVL_MUSL_LIBRARY_DIR}/rcrt1.o ${QVL_MUSL_LIBRARY_DIR}/crti.o ${qvl_crtbeginS.o} <OBJECTS> -o <TARGET> <LINK_LIBRARIES> -Wl,--start-group ${QVL_MUSL_LIBRARY_DIR}/libc.a ${qvl_libgcc} -Wl,--end-group ${qvl_crtendS.o} ${QVL_MUSL_LIBRARY_DIR}/crtn.o")
else()
    # -B puts musl's rcrt1.o, crti.o, crtn.o and libc.a ahead of glibc's; crtbeginS.o, crtendS.o
    # and libgcc come from GCC, as with musl-gcc.
    set(CMAKE_EXE_LINKER_FLAGS_INIT "-static-pie -B${QVL_MUSL_LIBRARY_DIR}/")
endif()

# Libraries and packages built for glibc (GoogleTest, Google Benchmark) must not be found.
set(CMAKE_FIND_ROOT_PATH ${QVL_MUSL_LIBRARY_DIR})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
