# Packages of the installed files: a Debian package (cpack -G DEB) of the release build.
set(QJSCAN_MAINTAINER "qjscan developers <qjscan@example.org>"
  CACHE STRING "Maintainer named in the packages")

set(CPACK_PACKAGE_NAME qjscan)
set(CPACK_PACKAGE_VENDOR "The qjscan authors")
set(CPACK_PACKAGE_CONTACT "${QJSCAN_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "make QJOVA/1.0 playlists of a media folder tree for QJPlayer")
set(CPACK_PACKAGE_DESCRIPTION
  "qjscan walks a folder tree of audio and video files and writes one playlist document (JSON,
protocol QJOVA/1.0) for the QJPlayer media player: every folder that holds media becomes a
group, every media file an item, and the subtitles, chapter lists, annotations, thumbnails,
watermarks and posters beside a media file are attached to it. Serve the library with any
static HTTP server and open the playlist in the player.")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QJSCAN_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The package's dependencies come from the libraries the binary really links, where the Debian
# tool that reads them is at hand.
find_program(QJSCAN_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(QJSCAN_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()

include(CPack)
