# The Windows package: `cpack -G ZIP` in a Windows build gives qjscan-<version>-win64.zip, with
# qjscan.exe, the README and the licence side by side at its top.
install(TARGETS qjscan RUNTIME DESTINATION .)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION .)

set(CPACK_PACKAGE_NAME qjscan)
set(CPACK_PACKAGE_VENDOR "The qjscan authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "make QJOVA/1.0 playlists of a media folder tree for QJPlayer")
set(CPACK_SYSTEM_NAME win64)
set(CPACK_GENERATOR ZIP)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_STRIP_FILES ON)
include(CPack)
