# Cross build for 64-bit Windows with Debian's MinGW-w64 (posix threads, so
# std::jthread and std::mutex work). The libraries come from
# scripts/windows.sh, which installs them under CORVIMESH_WIN_PREFIX.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_host x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_host}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_host}-g++-posix)
set(CMAKE_RC_COMPILER ${_host}-windres)
set(CMAKE_AR ${_host}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${_host}-ranlib CACHE FILEPATH "")

if(NOT CORVIMESH_WIN_PREFIX)
  if(DEFINED ENV{CORVIMESH_WIN_PREFIX})
    set(CORVIMESH_WIN_PREFIX $ENV{CORVIMESH_WIN_PREFIX})
  else()
    set(CORVIMESH_WIN_PREFIX /var/cache/corvimesh-windows/prefix)
  endif()
endif()
set(CORVIMESH_WIN_PREFIX ${CORVIMESH_WIN_PREFIX} CACHE PATH "Where the Windows libraries are installed")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CORVIMESH_WIN_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/${_host} ${CORVIMESH_WIN_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config sees only the Windows libraries.
set(ENV{PKG_CONFIG_LIBDIR} ${CORVIMESH_WIN_PREFIX}/lib/pkgconfig:${CORVIMESH_WIN_PREFIX}/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
set(OPENSSL_USE_STATIC_LIBS ON)

# Nothing but Windows' own DLLs at run time: the C and C++ runtimes and
# winpthread go into the executable.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
