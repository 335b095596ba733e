# Cross build for 32-bit ARM (Debian armhf) with Debian's cross compiler and multiarch
# libraries; tests run under qemu-arm.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

# Only the armhf libraries and their CMake and pkg-config files.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# The armhf libraries are installed through multiarch, so their root is the system root; the
# cross compiler's own libc under /usr/arm-linux-gnueabihf can differ from them.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L /)

# GNUInstallDirs uses Debian's multiarch library folder only for native builds.
set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE} CACHE PATH "Object code libraries")
