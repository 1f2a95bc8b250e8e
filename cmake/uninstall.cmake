# Removes what `cmake --install` put in place, as the build folder's install_manifest.txt lists
# it: one installed file a line, the path whole, spaces and all. Run by the uninstall target:
#
#   cmake -DMANIFEST=<build>/install_manifest.txt [-DOWN_FOLDER=qjscan] -P cmake/uninstall.cmake
#
# Says what it removed and what was already gone. Folders stay, since others' files may share
# them (bin/, share/man/man1/), except an emptied folder named OWN_FOLDER (share/doc/qjscan/).
# The manifest stays too, so a second run only reports everything as gone.
if(NOT DEFINED MANIFEST)
  message(FATAL_ERROR "uninstall: no manifest given (-DMANIFEST=<build>/install_manifest.txt)")
endif()
if(NOT EXISTS "${MANIFEST}")
  message(FATAL_ERROR "uninstall: ${MANIFEST} does not exist: nothing has been installed from "
    "this build folder with `cmake --install`, so there is nothing to remove")
endif()

file(STRINGS "${MANIFEST}" installed)
set(removed 0)
set(gone 0)
set(failed "")
set(folders "")
foreach(path IN LISTS installed)
  if(path STREQUAL "")
    continue()
  endif()
  if(EXISTS "${path}" OR IS_SYMLINK "${path}")
    file(REMOVE "${path}")
    if(EXISTS "${path}" OR IS_SYMLINK "${path}")
      list(APPEND failed "${path}")
      message(STATUS "could not remove ${path}")
    else()
      math(EXPR removed "${removed} + 1")
      message(STATUS "removed ${path}")
      get_filename_component(folder "${path}" DIRECTORY)
      list(APPEND folders "${folder}")
    endif()
  else()
    math(EXPR gone "${gone} + 1")
    message(STATUS "already gone: ${path}")
  endif()
endforeach()

if(DEFINED OWN_FOLDER)
  list(REMOVE_DUPLICATES folders)
  foreach(folder IN LISTS folders)
    get_filename_component(name "${folder}" NAME)
    file(GLOB left "${folder}/*" "${folder}/.*")
    if(name STREQUAL OWN_FOLDER AND IS_DIRECTORY "${folder}" AND NOT left)
      file(REMOVE_RECURSE "${folder}")
      message(STATUS "removed the empty folder ${folder}")
    endif()
  endforeach()
endif()

message(STATUS "uninstall: ${removed} removed, ${gone} already gone (as listed in ${MANIFEST})")
if(failed)
  list(LENGTH failed count)
  message(FATAL_ERROR "uninstall: ${count} could not be removed (permission? try with sudo)")
endif()
