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
#   cmake -DACTION=fixup -DBUNDLE=DIR -DOTOOL=PROG -DINSTALL_NAME_TOOL=PROG [-DCODESIGN=PROG]
#         [-DLIBRARY_ROOT=DIR] -P macos_bundle.cmake
#       copies every library outside the system that the bundle's programs load into
#       Contents/Frameworks (a folder without Contents: its Frameworks), makes every reference to
#       it @rpath, raises LSMinimumSystemVersion to
#       the highest minimum of any Mach-O file inside, and signs what it changed ad hoc (with
#       CODESIGN); LIBRARY_ROOT is where absolute library paths are found (tests: a fixture tree)
#   cmake -DACTION=check -DBUNDLE=DIR -DOTOOL=PROG [-DEXTRA=FILE;...] [-DSANITIZED=ON] -P macos_bundle.cmake
#       fails, naming each, on any library that a Mach-O file of the bundle (or EXTRA) would load
#       from outside the system or the bundle, and on any file that needs a newer macOS than the
#       Info.plist states

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  cmake_minimum_required(VERSION 3.20)
endif()
include(${CMAKE_CURRENT_LIST_DIR}/identity.cmake)
set(ORVANE_BUNDLE_NAME "${ORVANE_APP_NAME}")
set(ORVANE_BUNDLE_IDENTIFIER "${ORVANE_APP_ID}")
# What our own code needs, or the build's deployment target when that is newer; the fix-up
# raises the bundle's to what its carried libraries need.
set(ORVANE_BUNDLE_MINIMUM_SYSTEM "11.0")
if(CMAKE_OSX_DEPLOYMENT_TARGET AND CMAKE_OSX_DEPLOYMENT_TARGET VERSION_GREATER ORVANE_BUNDLE_MINIMUM_SYSTEM)
  set(ORVANE_BUNDLE_MINIMUM_SYSTEM "${CMAKE_OSX_DEPLOYMENT_TARGET}")
endif()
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

# ----- libraries -------------------------------------------------------------------------------
# otool -L and -l as the Mac's otool and LLVM's llvm-otool print them. A Mac loads its own
# libraries from /usr/lib and /System only; everything else must come from inside the bundle.

function(_orvane_is_macho path out)
  set(${out} FALSE PARENT_SCOPE)
  if(IS_SYMLINK "${path}" OR IS_DIRECTORY "${path}" OR NOT EXISTS "${path}")
    return()
  endif()
  file(READ "${path}" magic LIMIT 4 HEX)
  # 64- and 32-bit Mach-O in either byte order, and universal files.
  if(magic MATCHES "^(cffaedfe|cefaedfe|feedfacf|feedface|cafebabe)$")
    set(${out} TRUE PARENT_SCOPE)
  endif()
endfunction()

# A bundle keeps everything in Contents; a plain folder of programs (the root helper's tools) is
# its own.
function(_orvane_contents bundle out)
  if(IS_DIRECTORY "${bundle}/Contents")
    set(${out} "${bundle}/Contents" PARENT_SCOPE)
  else()
    set(${out} "${bundle}" PARENT_SCOPE)
  endif()
endfunction()

function(_orvane_bundle_machos bundle out)
  _orvane_contents("${bundle}" contents)
  file(GLOB_RECURSE files LIST_DIRECTORIES FALSE "${contents}/*")
  set(found "")
  foreach(f IN LISTS files)
    _orvane_is_macho("${f}" is)
    if(is)
      list(APPEND found "${f}")
    endif()
  endforeach()
  list(SORT found)
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

function(_orvane_otool args file out)
  execute_process(COMMAND "${OTOOL}" ${args} "${file}" OUTPUT_VARIABLE text ERROR_VARIABLE error RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "${OTOOL} ${args} ${file} failed: ${error}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# What the load commands of `file` say, read from one `otool -l`: the libraries it loads (without
# its own install name), its run-path folders, and the newest macOS that it asks for
# (LC_BUILD_VERSION's minos, or LC_VERSION_MIN_MACOSX's version). Sets PREFIX_loads,
# PREFIX_rpaths and PREFIX_minimum.
function(_orvane_load_commands file prefix)
  _orvane_otool("-l" "${file}" text)
  string(REPLACE ";" "\\;" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(loads "")
  set(rpaths "")
  set(minimum "")
  set(command "")
  foreach(line IN LISTS lines)
    string(STRIP "${line}" line)
    if(line MATCHES "^cmd (LC_[A-Z_]+)$")
      set(command "${CMAKE_MATCH_1}")
    elseif(command MATCHES "^LC_(LOAD|LOAD_WEAK|REEXPORT|LAZY_LOAD|LOAD_UPWARD)_DYLIB$"
           AND line MATCHES "^name (.+) \\(offset [0-9]+\\)$")
      list(APPEND loads "${CMAKE_MATCH_1}")
    elseif(command STREQUAL "LC_RPATH" AND line MATCHES "^path (.+) \\(offset [0-9]+\\)$")
      list(APPEND rpaths "${CMAKE_MATCH_1}")
    elseif((command STREQUAL "LC_BUILD_VERSION" AND line MATCHES "^minos [0-9.]+$") OR
           (command STREQUAL "LC_VERSION_MIN_MACOSX" AND line MATCHES "^version [0-9.]+$"))
      # Not the "version" of the tools listed under LC_BUILD_VERSION.
      string(REGEX REPLACE "^[a-z]+ " "" asks "${line}")
      if(minimum STREQUAL "" OR asks VERSION_GREATER minimum)
        set(minimum "${asks}")
      endif()
    endif()
  endforeach()
  set(${prefix}_loads "${loads}" PARENT_SCOPE)
  set(${prefix}_rpaths "${rpaths}" PARENT_SCOPE)
  set(${prefix}_minimum "${minimum}" PARENT_SCOPE)
endfunction()

function(_orvane_system_library name out)
  if(name MATCHES "^/usr/lib/" OR name MATCHES "^/System/")
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

# A folder without an Info.plist states no minimum: none is checked for it.
function(_orvane_plist_minimum plist out)
  if(NOT EXISTS "${plist}")
    set(${out} "" PARENT_SCOPE)
    return()
  endif()
  file(READ "${plist}" content)
  if(NOT content MATCHES "<key>LSMinimumSystemVersion</key>[ \t\n]*<string>([^<]*)</string>")
    message(FATAL_ERROR "${plist} states no LSMinimumSystemVersion")
  endif()
  set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
endfunction()

function(orvane_fixup_bundle bundle)
  _orvane_contents("${bundle}" contents)
  set(frameworks "${contents}/Frameworks")
  _orvane_bundle_machos("${bundle}" queue)
  # Where each copied library came from, for its own @loader_path references.
  set(changed "")
  while(queue)
    list(POP_FRONT queue file)
    get_filename_component(file_dir "${file}" DIRECTORY)
    # Relative to the file itself, which serves programs in any folder and the libraries alike.
    file(RELATIVE_PATH to_frameworks "${file_dir}" "${frameworks}")
    if(to_frameworks STREQUAL "")
      set(rpath "@loader_path")
      get_filename_component(name "${file}" NAME)
      set(origin_dir "${_orvane_origin_${name}}")
    else()
      set(rpath "@loader_path/${to_frameworks}")
      set(origin_dir "${file_dir}")
    endif()
    _orvane_load_commands("${file}" macho)
    set(dependents "${macho_loads}")
    set(edits "")
    foreach(dep IN LISTS dependents)
      _orvane_system_library("${dep}" system)
      if(system)
        continue()
      endif()
      if(dep MATCHES "^/")
        set(source "${LIBRARY_ROOT}${dep}")
      elseif(dep MATCHES "^@(loader_path|rpath)/(.+)$" AND origin_dir)
        # A library that Homebrew links to its neighbour: found beside where it came from.
        set(source "${origin_dir}/${CMAKE_MATCH_2}")
        if(NOT file MATCHES "^${frameworks}/" AND dep MATCHES "^@rpath/")
          continue()
        endif()
      else()
        continue()
      endif()
      get_filename_component(dep_name "${dep}" NAME)
      if(NOT EXISTS "${frameworks}/${dep_name}")
        if(NOT EXISTS "${source}")
          message(FATAL_ERROR "${file} loads ${dep}, which is not at ${source}")
        endif()
        file(REAL_PATH "${source}" real)
        get_filename_component(real_dir "${real}" DIRECTORY)
        set(_orvane_origin_${dep_name} "${real_dir}")
        file(MAKE_DIRECTORY "${frameworks}")
        file(COPY_FILE "${real}" "${frameworks}/${dep_name}")
        file(CHMOD "${frameworks}/${dep_name}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
        execute_process(COMMAND "${INSTALL_NAME_TOOL}" -id "@rpath/${dep_name}" "${frameworks}/${dep_name}"
                        RESULT_VARIABLE failed)
        if(failed)
          message(FATAL_ERROR "${INSTALL_NAME_TOOL} -id failed on ${frameworks}/${dep_name}")
        endif()
        list(APPEND queue "${frameworks}/${dep_name}")
        list(APPEND changed "${frameworks}/${dep_name}")
      endif()
      list(APPEND edits -change "${dep}" "@rpath/${dep_name}")
    endforeach()
    if(edits)
      if(NOT rpath IN_LIST macho_rpaths)
        list(APPEND edits -add_rpath "${rpath}")
      endif()
      execute_process(COMMAND "${INSTALL_NAME_TOOL}" ${edits} "${file}" RESULT_VARIABLE failed)
      if(failed)
        message(FATAL_ERROR "${INSTALL_NAME_TOOL} ${edits} failed on ${file}")
      endif()
      list(APPEND changed "${file}")
    endif()
  endwhile()

  # The bundle needs the newest macOS that anything in it needs.
  set(plist "${bundle}/Contents/Info.plist")
  _orvane_plist_minimum("${plist}" stated)
  set(needed "${stated}")
  _orvane_bundle_machos("${bundle}" all)
  foreach(file IN LISTS all)
    _orvane_load_commands("${file}" macho)
    if(macho_minimum AND macho_minimum VERSION_GREATER needed)
      set(needed "${macho_minimum}")
    endif()
  endforeach()
  if(stated AND needed VERSION_GREATER stated)
    file(READ "${plist}" content)
    string(REPLACE "<key>LSMinimumSystemVersion</key>\n\t<string>${stated}</string>"
                   "<key>LSMinimumSystemVersion</key>\n\t<string>${needed}</string>" content "${content}")
    file(WRITE "${plist}" "${content}")
  endif()

  # install_name_tool breaks a file's signature; arm64 Macs run no unsigned code. Libraries
  # first, the bundle's programs after.
  if(CODESIGN AND changed)
    list(REMOVE_DUPLICATES changed)
    foreach(file IN LISTS changed)
      execute_process(COMMAND "${CODESIGN}" --force --sign - "${file}" RESULT_VARIABLE failed)
      if(failed)
        message(FATAL_ERROR "${CODESIGN} failed on ${file}")
      endif()
    endforeach()
  endif()
endfunction()

function(orvane_check_bundle bundle extra)
  _orvane_bundle_machos("${bundle}" files)
  list(APPEND files ${extra})
  _orvane_contents("${bundle}" contents)
  file(RELATIVE_PATH frameworks_shown "${bundle}" "${contents}/Frameworks")
  _orvane_plist_minimum("${bundle}/Contents/Info.plist" stated)
  set(faults "")
  foreach(file IN LISTS files)
    file(RELATIVE_PATH shown "${bundle}/.." "${file}")
    if(NOT file MATCHES "^${bundle}/")
      set(shown "${file}")
    endif()
    _orvane_load_commands("${file}" macho)
    foreach(dep IN LISTS macho_loads)
      _orvane_system_library("${dep}" system)
      if(system)
        continue()
      endif()
      # A sanitized build is for tests on the Mac that built it: its runtime comes from the
      # toolchain there, and such a bundle is never handed out.
      if(SANITIZED AND dep MATCHES "^@rpath/libclang_rt\\.[a-z_]+_osx_dynamic\\.dylib$")
        continue()
      endif()
      if(dep MATCHES "^@rpath/(.+)$")
        if(NOT EXISTS "${contents}/Frameworks/${CMAKE_MATCH_1}")
          list(APPEND faults "${shown} loads ${dep}, which is not in ${frameworks_shown}")
        endif()
      elseif(dep MATCHES "^@(executable_path|loader_path)/")
        continue()
      else()
        list(APPEND faults "${shown} loads ${dep}, outside the system and the bundle")
      endif()
    endforeach()
    if(stated AND macho_minimum AND macho_minimum VERSION_GREATER stated)
      list(APPEND faults "${shown} needs macOS ${macho_minimum}, but the Info.plist states ${stated}")
    endif()
  endforeach()
  if(faults)
    list(JOIN faults "\n  " text)
    message(FATAL_ERROR "The bundle would not start on another Mac:\n  ${text}")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(ACTION STREQUAL "plist")
    orvane_write_info_plist("${OUTPUT}" "${VERSION}")
  elseif(ACTION STREQUAL "tools")
    orvane_copy_tools("${FROM}" "${TO}")
  elseif(ACTION STREQUAL "fixup")
    orvane_fixup_bundle("${BUNDLE}")
  elseif(ACTION STREQUAL "check")
    orvane_check_bundle("${BUNDLE}" "${EXTRA}")
  elseif(ACTION STREQUAL "layout")
    set(lines "")
    foreach(name NAME IDENTIFIER MINIMUM_SYSTEM EXECUTABLE ICON ICON_SOURCE DIR INFO_PLIST PROGRAMS RESOURCES TOOLS)
      string(APPEND lines "${name}=${ORVANE_BUNDLE_${name}}\n")
    endforeach()
    file(WRITE "${OUTPUT}" "${lines}")
  else()
    message(FATAL_ERROR "ACTION must be plist, tools, layout, fixup or check")
  endif()
endif()
