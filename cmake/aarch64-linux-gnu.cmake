# Cross-compilation to Linux on arm64 with Debian's aarch64-linux-gnu GCC:
# the arm64 launcher (linked against musl's arm64 build through its specs,
# as the x86-64 one is) and the static packer of the arm64 release archive.
# The host tree builds this tree as part of its own (cmake/LinuxArm64.cmake).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
