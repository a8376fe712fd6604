# Two builds of one commit give the same bytes, wherever the checkout and the
# build tree lie (scripts/check-reproducible compares them).
#
# No build paths in the binaries: __FILE__ in the zstd sources' and our own
# checks, and any debug information, name files relative to their root. The
# zstd source may be configured to lie outside the checkout, so it gets its
# own map. The build tree and the zstd source usually lie inside the
# checkout: their maps come after the checkout's, since GCC tries the last
# one given first. Not for windres (RC), which takes no such option.
add_compile_options(
  "$<$<COMPILE_LANGUAGE:C,CXX>:-ffile-prefix-map=${CMAKE_SOURCE_DIR}/=>"
  "$<$<COMPILE_LANGUAGE:C,CXX>:-ffile-prefix-map=${CMAKE_BINARY_DIR}/=build/>"
  "$<$<COMPILE_LANGUAGE:C,CXX>:-ffile-prefix-map=${ZSTD_SOURCE_DIR}/=zstd/>")

# No link time in PE images: by default GNU ld writes the time into the COFF
# header's TimeDateStamp, and the optional header's CheckSum then differs too.
if(WIN32)
  add_link_options(-Wl,--no-insert-timestamp)
endif()
