# The arm64 tree inside the host tree, build/host/linux-aarch64: this
# source configured with cmake/aarch64-linux-gnu.cmake, building what
# ships alone (the arm64 launcher and the static arm64 packer), as part of
# every build of the host tree. The host tree takes the launcher beside its
# own (build/host/onefile-launcher-aarch64), where its packer and tests find
# it, and installs it with the other launchers; scripts/release installs the
# arm64 tree itself as the arm64 release archive.
option(ONEFILE_LINUX_ARM64 "Build the arm64 launcher and packer (the arm64 tree)" ON)
if(NOT ONEFILE_LINUX_ARM64)
  return()
endif()
find_program(ONEFILE_AARCH64_GCC aarch64-linux-gnu-gcc)
if(NOT ONEFILE_AARCH64_GCC OR NOT EXISTS /usr/lib/aarch64-linux-musl/musl-gcc.specs)
  message(FATAL_ERROR "the arm64 cross compiler or musl for arm64 is missing: run scripts/setup "
                      "(or configure with -DONEFILE_LINUX_ARM64=OFF)")
endif()

include(ExternalProject)
set(ONEFILE_ARM64_BINARY_DIR ${CMAKE_BINARY_DIR}/linux-aarch64)
set(ONEFILE_ARM64_LAUNCHER ${CMAKE_BINARY_DIR}/onefile-launcher-aarch64)
ExternalProject_Add(linux-aarch64
  SOURCE_DIR ${CMAKE_SOURCE_DIR}
  BINARY_DIR ${ONEFILE_ARM64_BINARY_DIR}
  CMAKE_GENERATOR Ninja
  CMAKE_ARGS
    -DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/cmake/aarch64-linux-gnu.cmake
    -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
    -DBUILD_TESTING=OFF
    -DONEFILE_WERROR=${ONEFILE_WERROR}
    -DZSTD_SOURCE_DIR=${ZSTD_SOURCE_DIR}
  # The sub-build decides itself what changed: run it every time.
  BUILD_ALWAYS ON
  INSTALL_COMMAND ${CMAKE_COMMAND} -E copy_if_different
    ${ONEFILE_ARM64_BINARY_DIR}/onefile-launcher-aarch64 ${ONEFILE_ARM64_LAUNCHER}
  BUILD_BYPRODUCTS ${ONEFILE_ARM64_LAUNCHER} ${ONEFILE_ARM64_BINARY_DIR}/onefile-pack
  USES_TERMINAL_BUILD ON)
install(PROGRAMS ${ONEFILE_ARM64_LAUNCHER} DESTINATION "${ONEFILE_LAUNCHER_INSTALL_DIR}" COMPONENT launchers)
