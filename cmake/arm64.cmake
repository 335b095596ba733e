# Cross build for 64-bit ARM (Debian arm64); tests run under qemu-aarch64.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(VEXA_DEB_ARCH arm64)
set(VEXA_CROSS_TRIPLET aarch64-linux-gnu)
set(VEXA_CROSS_EMULATOR qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
