# Shared part of the cross toolchain files: Debian's cross compiler for VEXA_CROSS_TRIPLET, the
# multiarch libraries of VEXA_DEB_ARCH, and tests under VEXA_CROSS_EMULATOR.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${VEXA_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${VEXA_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${VEXA_CROSS_TRIPLET})

# Only the target's libraries and their CMake and pkg-config files.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${VEXA_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# The target's libraries are installed through multiarch, so their root is the system root; the
# cross compiler's own libc under /usr/<triplet> can differ from them.
set(CMAKE_CROSSCOMPILING_EMULATOR ${VEXA_CROSS_EMULATOR} -L /)

# GNUInstallDirs uses Debian's multiarch library folder only for native builds.
set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE} CACHE PATH "Object code libraries")
