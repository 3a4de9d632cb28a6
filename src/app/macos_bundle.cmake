# The macOS application bundle: its names, its Info.plist, and where each part lies in it. The
# Apple build includes this file; the bundle test runs it with `cmake -P` on any system, so the
# Info.plist and the layout that a Mac gets are checked on Linux too.
#
#   cmake -DACTION=plist -DOUTPUT=FILE -DVERSION=X.Y.Z -P macos_bundle.cmake
#       writes the Info.plist as the Apple build does
#   cmake -DACTION=tools -DFROM=DIR -DTO=DIR -P macos_bundle.cmake
#       copies the shipped WireGuard tools as the Apple build does after linking the client
#   cmake -DACTION=layout -DOUTPUT=FILE -P macos_bundle.cmake
#       writes NAME=VALUE lines: the names below and the places, relative to the bundle's folder

include(${CMAKE_CURRENT_LIST_DIR}/identity.cmake)
set(ORVANE_BUNDLE_NAME "${ORVANE_APP_NAME}")
set(ORVANE_BUNDLE_IDENTIFIER "${ORVANE_APP_ID}")
set(ORVANE_BUNDLE_MINIMUM_SYSTEM "11.0")
# CMake names a bundle and the executable in it alike, after the target's OUTPUT_NAME.
set(ORVANE_BUNDLE_EXECUTABLE "${ORVANE_BUNDLE_NAME}")
set(ORVANE_BUNDLE_ICON "icon.icns")
set(ORVANE_BUNDLE_ICON_SOURCE "${CMAKE_CURRENT_LIST_DIR}/../../icons/icon.icns")

# Places in the bundle. From the programs' folder, the shipped-tool lookup tries
# "../Resources/wg-bin" first.
set(ORVANE_BUNDLE_DIR "${ORVANE_BUNDLE_EXECUTABLE}.app")
set(ORVANE_BUNDLE_INFO_PLIST "${ORVANE_BUNDLE_DIR}/Contents/Info.plist")
set(ORVANE_BUNDLE_PROGRAMS "${ORVANE_BUNDLE_DIR}/Contents/MacOS")  # the client and vpn-orvane-invoke
set(ORVANE_BUNDLE_RESOURCES "${ORVANE_BUNDLE_DIR}/Contents/Resources")  # MACOSX_PACKAGE_LOCATION Resources
set(ORVANE_BUNDLE_TOOLS "${ORVANE_BUNDLE_RESOURCES}/wg-bin")

set(ORVANE_BUNDLE_TOOL_NAMES wg wg-quick wireguard-go)
set(_orvane_info_plist_template "${CMAKE_CURRENT_LIST_DIR}/Info.plist.in")

function(orvane_write_info_plist output version)
  set(ORVANE_BUNDLE_VERSION "${version}")
  configure_file("${_orvane_info_plist_template}" "${output}" @ONLY)
endfunction()

# A fresh copy: the three tools get 755, the rest of the folder (their licences) 644. A link is
# refused, since the bundle must hold the tools themselves.
function(orvane_copy_tools from to)
  foreach(tool IN LISTS ORVANE_BUNDLE_TOOL_NAMES)
    if(IS_SYMLINK "${from}/${tool}")
      message(FATAL_ERROR "${from}/${tool} is a symbolic link: put a copy of the tool itself there")
    endif()
  endforeach()
  file(REMOVE_RECURSE "${to}")
  file(MAKE_DIRECTORY "${to}")
  file(COPY "${from}/" DESTINATION "${to}"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
       DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  foreach(tool IN LISTS ORVANE_BUNDLE_TOOL_NAMES)
    if(EXISTS "${to}/${tool}")
      file(CHMOD "${to}/${tool}"
           PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    endif()
  endforeach()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(ACTION STREQUAL "plist")
    orvane_write_info_plist("${OUTPUT}" "${VERSION}")
  elseif(ACTION STREQUAL "tools")
    orvane_copy_tools("${FROM}" "${TO}")
  elseif(ACTION STREQUAL "layout")
    set(lines "")
    foreach(name NAME IDENTIFIER MINIMUM_SYSTEM EXECUTABLE ICON ICON_SOURCE DIR INFO_PLIST PROGRAMS RESOURCES TOOLS)
      string(APPEND lines "${name}=${ORVANE_BUNDLE_${name}}\n")
    endforeach()
    file(WRITE "${OUTPUT}" "${lines}")
  else()
    message(FATAL_ERROR "ACTION must be plist, tools or layout")
  endif()
endif()
