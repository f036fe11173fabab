# Cross compiling for 64-bit Windows with Debian's mingw-w64 (the posix thread model, whose
# runtime has std::thread and std::mutex). scripts/windows-sdk copies this file into the SDK it
# builds, so that CMAKE_FIND_ROOT_PATH is the SDK's prefix beside it and the toolchain Qt
# records in its own packages stays valid wherever the repository is checked out.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(ZELVORA_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ZELVORA_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZELVORA_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${ZELVORA_MINGW}-windres)
set(CMAKE_AR ${ZELVORA_MINGW}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${ZELVORA_MINGW}-gcc-ranlib-posix CACHE FILEPATH "")
set(CMAKE_FIND_ROOT_PATH "${CMAKE_CURRENT_LIST_DIR}/prefix" /usr/${ZELVORA_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config, for the packages that only ship a .pc file, looks in the SDK alone.
set(ENV{PKG_CONFIG_LIBDIR} "${CMAKE_CURRENT_LIST_DIR}/prefix/lib/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
