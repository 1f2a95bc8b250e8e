# Cross build for 64-bit Windows with mingw-w64, the variant with POSIX threads (so that
# std::thread works). Everything is linked statically: qjscan.exe needs no DLL but the system's.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QJSCAN_MINGW_PREFIX x86_64-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES ${QJSCAN_MINGW_PREFIX}-gcc-posix ${QJSCAN_MINGW_PREFIX}-gcc)
find_program(CMAKE_CXX_COMPILER NAMES ${QJSCAN_MINGW_PREFIX}-g++-posix ${QJSCAN_MINGW_PREFIX}-g++)
find_program(CMAKE_RC_COMPILER NAMES ${QJSCAN_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${QJSCAN_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
