# What is installed, and the packages made of it: on Windows a zip with one folder
# qjscan-<version>-win64/ holding qjscan.exe, the README and the licence (cpack -G ZIP); elsewhere
# bin/, the manual page and share/doc/qjscan/ (with the examples) under the prefix, and a Debian
# package of them (cpack -G DEB).
set(CPACK_PACKAGE_NAME qjscan)
set(CPACK_PACKAGE_VENDOR "The qjscan authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "make QJOVA/1.0 playlists of a media folder tree for QJPlayer")
set(CPACK_STRIP_FILES ON)
# CPack installs the project into a staging folder by running the build's install script, and
# that script records what it installed in the build folder: as install_manifest.txt when it
# installs everything, which would replace the record of `cmake --install` that the uninstall
# target reads. Every install rule here belongs to the default component, so CPack installs that
# component by name instead: the same files, recorded in install_manifest_Unspecified.txt. (An
# install rule given a COMPONENT of its own would have to be added here.)
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};Unspecified;/")

# `cmake --build <build dir> --target uninstall` removes what `cmake --install` put in place, as
# install_manifest.txt lists it.
add_custom_target(uninstall
  COMMAND ${CMAKE_COMMAND} -DMANIFEST=${PROJECT_BINARY_DIR}/install_manifest.txt
    -DOWN_FOLDER=${PROJECT_NAME} -P ${PROJECT_SOURCE_DIR}/cmake/uninstall.cmake
  USES_TERMINAL VERBATIM)

if(WIN32)
  install(TARGETS qjscan RUNTIME DESTINATION .)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION .)
  set(CPACK_SYSTEM_NAME win64)
  set(CPACK_GENERATOR ZIP)
  # Unpacking the zip gives one folder, not three loose files in the current one.
  set(CPACK_PACKAGE_FILE_NAME ${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-${CPACK_SYSTEM_NAME})
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  include(CPack)
  return()
endif()

include(GNUInstallDirs)
install(TARGETS qjscan RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

set(QJSCAN_MAINTAINER "QJScan developers <qjscan@qjplayer.net>"
  CACHE STRING "Maintainer named in the Debian package")

# Compressed as man and the Debian tools expect, with gzip's -n: no name or time stamp in the
# header, so that every build of one version gives the same bytes.
find_program(QJSCAN_GZIP gzip)
function(qjscan_gzip source target)
  if(QJSCAN_GZIP)
    execute_process(COMMAND ${QJSCAN_GZIP} -9 -n -c ${source} OUTPUT_FILE ${target}
      COMMAND_ERROR_IS_FATAL ANY)
  else()
    file(ARCHIVE_CREATE OUTPUT ${target} PATHS ${source} FORMAT raw COMPRESSION GZip
      COMPRESSION_LEVEL 9)
  endif()
endfunction()

# The manual page carries the project's version.
configure_file(${PROJECT_SOURCE_DIR}/docs/qjscan.1.in ${PROJECT_BINARY_DIR}/qjscan.1 @ONLY)
qjscan_gzip(${PROJECT_BINARY_DIR}/qjscan.1 ${PROJECT_BINARY_DIR}/qjscan.1.gz)
install(FILES ${PROJECT_BINARY_DIR}/qjscan.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# The licence in the machine-readable form Debian reads, under the name it looks for.
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/cmake/debian/copyright
  ${PROJECT_SOURCE_DIR}/docs/playlist.schema.json DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The change log of the package, where Debian's tools look for it.
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in
  ${PROJECT_BINARY_DIR}/debian/changelog.Debian @ONLY)
qjscan_gzip(${PROJECT_BINARY_DIR}/debian/changelog.Debian
  ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz)
install(FILES ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
# Examples to copy and adapt: the nginx server blocks, and the systemd units and the cron file
# that run the tool on a schedule or keep it watching.
install(FILES ${PROJECT_SOURCE_DIR}/examples/nginx.conf DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(FILES ${PROJECT_SOURCE_DIR}/examples/systemd/qjscan@.service
  ${PROJECT_SOURCE_DIR}/examples/systemd/qjscan@.timer
  ${PROJECT_SOURCE_DIR}/examples/systemd/qjscan-watch@.service
  ${PROJECT_SOURCE_DIR}/examples/systemd/library.conf.example
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples/systemd)
install(FILES ${PROJECT_SOURCE_DIR}/examples/cron/qjscan
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples/cron)
set(CPACK_PACKAGE_CONTACT "${QJSCAN_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION
  "qjscan walks a folder tree of audio and video files and writes one playlist
document (JSON, protocol QJOVA/1.0) for the QJPlayer media player: every folder
that holds media becomes a group, every media file an item, and the subtitles,
chapter lists, annotations, thumbnails, watermarks and posters beside a media
file are attached to it. Serve the library with any static HTTP server and
open the playlist in the player.")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QJSCAN_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The first packaging of each version: the package's version is the project's with a Debian
# revision, as its change log says.
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
# The package's dependencies come from the libraries the binary really links, where the Debian
# tool that reads them is at hand.
find_program(QJSCAN_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(QJSCAN_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
include(CPack)
