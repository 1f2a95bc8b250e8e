# What is installed, and the packages made of it: on Windows a zip with one folder
# qjscan-<version>-win64/ holding qjscan.exe, the README and the licence (cpack -G ZIP); elsewhere
# bin/, the manual page, the systemd units in lib/systemd/system/ and share/doc/qjscan/ (with the
# examples) under the prefix, and a Debian package of them (cpack -G DEB).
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

# systemd reads the units of a package below /usr, and those of a local install below
# /usr/local, from lib/systemd/system.
set(QJSCAN_SYSTEMD_UNITDIR "lib/systemd/system" CACHE STRING
  "Where the systemd units are installed, below the prefix unless absolute")
find_program(QJSCAN_GZIP gzip)

# The manual page, the units and the cron file name the folders they are installed to. They are
# made once for the configured prefix, into configured/ of the build folder (where the checks of
# the manual page and the units read them), and again by each install for the prefix it installs
# to, since `cmake --install --prefix` and CPack (for /usr) choose it only then. Each install
# makes them in a folder of its own prefix's, so that two installs at once do not write over each
# other.
set(QJSCAN_SOURCE_DIR "${PROJECT_SOURCE_DIR}")
set(QJSCAN_VERSION "${PROJECT_VERSION}")
set(QJSCAN_BINDIR "${CMAKE_INSTALL_BINDIR}")
set(QJSCAN_DOCDIR "${CMAKE_INSTALL_DOCDIR}")
set(QJSCAN_UNITDIR "${QJSCAN_SYSTEMD_UNITDIR}")
include(${PROJECT_SOURCE_DIR}/cmake/installed_files.cmake)
qjscan_installed_files("${CMAKE_INSTALL_PREFIX}" "${PROJECT_BINARY_DIR}/configured")
install(CODE "
  set(QJSCAN_SOURCE_DIR \"${PROJECT_SOURCE_DIR}\")
  set(QJSCAN_VERSION \"${PROJECT_VERSION}\")
  set(QJSCAN_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  set(QJSCAN_DOCDIR \"${CMAKE_INSTALL_DOCDIR}\")
  set(QJSCAN_UNITDIR \"${QJSCAN_SYSTEMD_UNITDIR}\")
  set(QJSCAN_GZIP \"${QJSCAN_GZIP}\")
  include(\"${PROJECT_SOURCE_DIR}/cmake/installed_files.cmake\")
  string(MD5 qjscan_key \"\${CMAKE_INSTALL_PREFIX}|\$ENV{DESTDIR}\")
  set(qjscan_made \"${PROJECT_BINARY_DIR}/installed/\${qjscan_key}\")
  qjscan_installed_files(\"\${CMAKE_INSTALL_PREFIX}\" \"\${qjscan_made}\")
  qjscan_full_path(\"${CMAKE_INSTALL_MANDIR}\" \"\${CMAKE_INSTALL_PREFIX}\" qjscan_mandir)
  qjscan_full_path(\"${CMAKE_INSTALL_DOCDIR}\" \"\${CMAKE_INSTALL_PREFIX}\" qjscan_docdir)
  qjscan_full_path(\"${QJSCAN_SYSTEMD_UNITDIR}\" \"\${CMAKE_INSTALL_PREFIX}\" qjscan_unitdir)
  file(INSTALL DESTINATION \"\${qjscan_mandir}/man1\" TYPE FILE FILES \"\${qjscan_made}/qjscan.1.gz\")
  # The units where systemd reads them, the examples to adapt in the documentation. Installing
  # enables and starts nothing.
  foreach(qjscan_dir \"\${qjscan_unitdir}\" \"\${qjscan_docdir}/examples/systemd\")
    file(INSTALL DESTINATION \"\${qjscan_dir}\" TYPE FILE FILES
      \"\${qjscan_made}/qjscan@.service\" \"\${qjscan_made}/qjscan-watch@.service\"
      \"${PROJECT_SOURCE_DIR}/examples/systemd/qjscan@.timer\")
  endforeach()
  file(INSTALL DESTINATION \"\${qjscan_docdir}/examples/cron\" TYPE FILE FILES
    \"\${qjscan_made}/cron/qjscan\")
")
# The licence in the machine-readable form Debian reads, under the name it looks for.
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/cmake/debian/copyright
  ${PROJECT_SOURCE_DIR}/docs/playlist.schema.json DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The change log of the package, where Debian's tools look for it.
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in
  ${PROJECT_BINARY_DIR}/debian/changelog.Debian @ONLY)
qjscan_gzip(${PROJECT_BINARY_DIR}/debian/changelog.Debian
  ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz)
install(FILES ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
# Examples to copy and adapt: the nginx server blocks, and the settings of one library for the
# units.
install(FILES ${PROJECT_SOURCE_DIR}/examples/nginx.conf DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(FILES ${PROJECT_SOURCE_DIR}/examples/systemd/library.conf.example
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples/systemd)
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
