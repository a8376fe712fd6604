# The installed layout (GNUInstallDirs), the same for both trees:
#   bin/onefile-pack[.exe]               component packer
#   share/onefile/<launcher files>       component launchers
#   share/doc/onefile/README.md (README-release.md), LICENSE,
#   THIRD-PARTY-NOTICES                  component docs
# scripts/install puts the host tree and the Windows tree's launchers into one
# prefix; scripts/release also flattens the Windows tree's install into the
# Windows archive.
set(ONEFILE_LAUNCHER_INSTALL_DIR "${CMAKE_INSTALL_DATADIR}/onefile")

# Where the installed packer looks for its launchers, relative to its own
# folder, so that a moved tree still works ("../share/onefile" by default).
file(RELATIVE_PATH ONEFILE_LAUNCHER_DIR_FROM_BINDIR
     "${CMAKE_INSTALL_FULL_BINDIR}" "${CMAKE_INSTALL_FULL_DATADIR}/onefile")

# Every launcher variant built in a tree is installed with this, whichever
# tree builds it: the packer finds them all in the same folder.
function(onefile_install_launchers)
  install(TARGETS ${ARGN} RUNTIME DESTINATION "${ONEFILE_LAUNCHER_INSTALL_DIR}" COMPONENT launchers)
endfunction()

include(cmake/Notices.cmake)
# The README for those who use an install or a release archive, with their
# paths (bin/onefile-pack); the source tree's own README is about building.
install(FILES README-release.md DESTINATION "${CMAKE_INSTALL_DOCDIR}" RENAME README.md COMPONENT docs)
install(FILES LICENSE "${ONEFILE_NOTICES}" DESTINATION "${CMAKE_INSTALL_DOCDIR}" COMPONENT docs)
