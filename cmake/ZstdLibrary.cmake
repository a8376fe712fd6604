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

# zstd builds each hot function twice, with BMI2 and without, and picks one
# at run time; keeping only the BMI2 build would fault on CPUs without it.
# Measured under Wine on corpus A and B (bench/), only the Huffman decoder's
# loop gains from its BMI2 build: without any twins the launcher decoded 5
# to 11% slower than the plain -O2 build, with the Huffman twins alone as
# fast as with all of them or faster. So huf_decompress.c keeps its twins
# and the other files are built with DYNAMIC_BMI2=0 (their plain code, which
# every x86-64 CPU runs): 15 KB less, 105,472 to 90,624 bytes with the cache.
set(_zstd_huffman_source ${_zl}/decompress/huf_decompress.c)
add_library(zstd_decoder_huffman OBJECT ${_zstd_huffman_source})
set(_zstd_decoder_rest ${ZSTD_DECODER_SOURCES})
list(REMOVE_ITEM _zstd_decoder_rest ${_zstd_huffman_source})
add_library(zstd_decoder STATIC ${_zstd_decoder_rest} $<TARGET_OBJECTS:zstd_decoder_huffman>)
target_compile_definitions(zstd_decoder PRIVATE DYNAMIC_BMI2=0)
foreach(target zstd_decoder_huffman zstd_decoder)
  target_include_directories(${target} SYSTEM PUBLIC ${_zl})
  target_compile_definitions(${target} PRIVATE ${ZSTD_DECODER_DEFINES})
  target_compile_options(${target} PRIVATE ${ZSTD_DECODER_OPTIONS})
endforeach()

add_library(zstd_full STATIC ${ZSTD_DECODER_SOURCES} ${ZSTD_ENCODER_SOURCES} ${ZSTD_MT_SOURCES})
target_include_directories(zstd_full SYSTEM PUBLIC ${_zl})
target_compile_definitions(zstd_full PRIVATE ZSTD_DISABLE_ASM ZSTD_MULTITHREAD ZSTD_NO_TRACE)
target_compile_options(zstd_full PRIVATE -O2)

# The version the header declares, for the tests of onefile-pack --version.
file(STRINGS "${_zl}/zstd.h" _zstd_version REGEX "^#define ZSTD_VERSION_(MAJOR|MINOR|RELEASE) +[0-9]+")
string(REGEX REPLACE "[^0-9]*([0-9]+)[^0-9]+([0-9]+)[^0-9]+([0-9]+).*" "\\1.\\2.\\3" ZSTD_VERSION "${_zstd_version}")
