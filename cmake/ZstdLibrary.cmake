# zstd compiled from the fetched Debian source package into static libraries:
#   zstd_decoder  the decoder alone, for the launcher
#   zstd_full     decoder and encoder, for the packer (both builds)
# The assembly fast path is off so that host and Windows run the same C code.
if(NOT EXISTS "${ZSTD_SOURCE_DIR}/lib/zstd.h")
  message(FATAL_ERROR "zstd source not found in ${ZSTD_SOURCE_DIR}: run scripts/setup")
endif()
set(_zl "${ZSTD_SOURCE_DIR}/lib")

set(ZSTD_DECODER_SOURCES
  ${_zl}/common/debug.c ${_zl}/common/entropy_common.c ${_zl}/common/error_private.c
  ${_zl}/common/fse_decompress.c ${_zl}/common/xxhash.c ${_zl}/common/zstd_common.c
  ${_zl}/decompress/huf_decompress.c ${_zl}/decompress/zstd_ddict.c
  ${_zl}/decompress/zstd_decompress.c ${_zl}/decompress/zstd_decompress_block.c)
file(GLOB ZSTD_ENCODER_SOURCES ${_zl}/compress/*.c)
set(ZSTD_MT_SOURCES ${_zl}/common/pool.c ${_zl}/common/threading.c)

# Decoder options for the launcher, chosen for size at the same speed (bench/
# measures both): one Huffman decoder (X1) and one sequence decoder (short
# offsets) instead of two each, no error strings (the launcher prints none),
# no unwind tables, and one section per function so that unused entry points
# are dropped at link time. Never -fdata-sections: it moves zero-filled
# arrays into file-backed sections.
# Not cached, so that a tree configured before a change follows it.
set(ZSTD_DECODER_DEFINES
  ZSTD_DISABLE_ASM ZSTD_NO_TRACE ZSTD_STRIP_ERROR_STRINGS
  HUF_FORCE_DECOMPRESS_X1 ZSTD_FORCE_DECOMPRESS_SEQUENCES_SHORT)
set(ZSTD_DECODER_OPTIONS -O2 -ffunction-sections -fno-asynchronous-unwind-tables)

add_library(zstd_decoder STATIC ${ZSTD_DECODER_SOURCES})
target_include_directories(zstd_decoder SYSTEM PUBLIC ${_zl})
target_compile_definitions(zstd_decoder PRIVATE ${ZSTD_DECODER_DEFINES})
target_compile_options(zstd_decoder PRIVATE ${ZSTD_DECODER_OPTIONS})

add_library(zstd_full STATIC ${ZSTD_DECODER_SOURCES} ${ZSTD_ENCODER_SOURCES} ${ZSTD_MT_SOURCES})
target_include_directories(zstd_full SYSTEM PUBLIC ${_zl})
target_compile_definitions(zstd_full PRIVATE ZSTD_DISABLE_ASM ZSTD_MULTITHREAD ZSTD_NO_TRACE)
target_compile_options(zstd_full PRIVATE -O2)

# The version the header declares, for the tests of onefile-pack --version.
file(STRINGS "${_zl}/zstd.h" _zstd_version REGEX "^#define ZSTD_VERSION_(MAJOR|MINOR|RELEASE) +[0-9]+")
string(REGEX REPLACE "[^0-9]*([0-9]+)[^0-9]+([0-9]+)[^0-9]+([0-9]+).*" "\\1.\\2.\\3" ZSTD_VERSION "${_zstd_version}")
