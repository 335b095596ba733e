# Cross build for 32-bit ARM (Debian armhf); tests run under qemu-arm.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(VEXA_DEB_ARCH armhf)
set(VEXA_CROSS_TRIPLET arm-linux-gnueabihf)
set(VEXA_CROSS_EMULATOR qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
