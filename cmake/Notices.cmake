# THIRD-PARTY-NOTICES, written at configure time from the licence texts of
# what the shipped programs are built from: the zstd source package that
# cmake/ZstdLibrary.cmake compiles, and Debian's copyright files of the
# mingw-w64 runtime, musl and the GCC runtime libraries. Both trees write the same
# file: the Linux install holds the launchers too.
set(ONEFILE_NOTICES "${CMAKE_BINARY_DIR}/THIRD-PARTY-NOTICES")

function(onefile_read_required variable file)
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "${file} is missing, needed for THIRD-PARTY-NOTICES: run scripts/setup")
  endif()
  file(READ "${file}" text)
  set(${variable} "${text}" PARENT_SCOPE)
  set_property(DIRECTORY "${CMAKE_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${file}")
endfunction()

function(onefile_package_version variable package)
  execute_process(COMMAND dpkg-query -W -f=\${Version} ${package}
                  OUTPUT_VARIABLE version RESULT_VARIABLE status ERROR_QUIET)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "the Debian package ${package} is not installed: run scripts/setup")
  endif()
  set(${variable} "${version}" PARENT_SCOPE)
endfunction()

onefile_read_required(ZSTD_LICENSE_TEXT "${ZSTD_SOURCE_DIR}/LICENSE")
onefile_read_required(zstd_changelog "${ZSTD_SOURCE_DIR}/debian/changelog")
string(REGEX MATCH "^[^ ]+ \\(([^)]+)\\)" _ "${zstd_changelog}")
set(ZSTD_SOURCE_VERSION "${CMAKE_MATCH_1}")

onefile_read_required(MINGW_COPYRIGHT_TEXT /usr/share/doc/mingw-w64-x86-64-dev/copyright)
onefile_package_version(MINGW_VERSION mingw-w64-x86-64-dev)
onefile_read_required(MUSL_COPYRIGHT_TEXT /usr/share/doc/musl-dev/copyright)
onefile_package_version(MUSL_VERSION musl-dev)

# The exception is one part of the long GCC copyright file: from its title to
# the end of its section 2.
onefile_read_required(gcc_copyright /usr/share/doc/gcc-mingw-w64-base/copyright)
onefile_package_version(GCC_MINGW_VERSION gcc-mingw-w64-base)
set(_end_text "requirements of the license of GCC.")
string(FIND "${gcc_copyright}" "GCC RUNTIME LIBRARY EXCEPTION" _begin)
string(FIND "${gcc_copyright}" "${_end_text}" _end)
if(_begin LESS 0 OR _end LESS _begin)
  message(FATAL_ERROR "the GCC Runtime Library Exception was not found in "
                      "/usr/share/doc/gcc-mingw-w64-base/copyright")
endif()
string(LENGTH "${_end_text}" _end_length)
math(EXPR _length "${_end} + ${_end_length} - ${_begin}")
string(SUBSTRING "${gcc_copyright}" ${_begin} ${_length} GCC_RUNTIME_EXCEPTION_TEXT)

configure_file(cmake/THIRD-PARTY-NOTICES.in "${ONEFILE_NOTICES}" @ONLY)
