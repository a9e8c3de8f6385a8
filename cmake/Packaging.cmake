# `cpack --preset default` makes a Debian package of what `cmake --install` installs.
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VENDOR "the eolconv-maxdemo authors")
# The maintainer, section, priority and description are those of debian/control, the
# source package's, so that both packages say the same.
file(STRINGS ${PROJECT_SOURCE_DIR}/debian/control control_lines)
set(description_lines "")
set(in_description OFF)
foreach(line IN LISTS control_lines)
  if(line MATCHES "^(Maintainer|Section|Priority): (.*)$")
    set(control_${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
  elseif(line MATCHES "^Description: (.*)$")
    set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_MATCH_1}")
    set(in_description ON)
  elseif(in_description AND line MATCHES "^ (.*)$")
    # A line of a lone " ." is an empty line of the description.
    string(REGEX REPLACE "^\\.$" "" line "${CMAKE_MATCH_1}")
    list(APPEND description_lines "${line}")
  else()
    set(in_description OFF)
  endif()
endforeach()
list(JOIN description_lines "\n" CPACK_PACKAGE_DESCRIPTION)
set(CPACK_PACKAGE_CONTACT "${control_Maintainer}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/debian/control)
set(CPACK_PACKAGE_INSTALL_DIRECTORY ${PROJECT_NAME})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "${control_Section}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "${control_Priority}")

# Derive the library dependencies from the binaries when the Debian tool for it is there.
find_program(DPKG_SHLIBDEPS dpkg-shlibdeps)
if(DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  if(STATIC_CXX_RUNTIME)
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6")
  else()
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1")
  endif()
endif()

# The copyright file and the changelog, in the places and forms Debian's policy gives them.
set(doc_dir ${CMAKE_INSTALL_DATADIR}/doc/${PROJECT_NAME})
install(FILES ${PROJECT_SOURCE_DIR}/debian/copyright DESTINATION ${doc_dir})
add_gzipped(${changelog} ${CMAKE_BINARY_DIR}/changelog.gz WITH eolconv maxdemo)
install(FILES ${CMAKE_BINARY_DIR}/changelog.gz DESTINATION ${doc_dir})

# After everything is installed: add what this install put in place, the files and the
# folders it created, to the build's record of its installs, which uninstall.cmake removes.
# cpack's own install into its staging folder (under DESTDIR, as any staged install) is
# not recorded: it rewrites the install_manifest.txt of CMake, but not this.
set(install_record ${CMAKE_BINARY_DIR}/uninstall_manifest.txt)
string(
  CONFIGURE
    [[
cmake_policy(PUSH)
cmake_policy(VERSION 3.25)
if("$ENV{DESTDIR}" STREQUAL "")
  set(record "@install_record@")
  set(entries "")
  if(EXISTS "${record}")
    file(STRINGS "${record}" entries)
  endif()
  list(APPEND entries ${CMAKE_INSTALL_MANIFEST_FILES})
  foreach(dir IN LISTS missing_install_dirs)
    list(APPEND entries "${dir}/")
  endforeach()
  list(REMOVE_DUPLICATES entries)
  list(JOIN entries "\n" content)
  file(WRITE "${record}" "${content}\n")
endif()
cmake_policy(POP)
]]
    record_install
  @ONLY)
install(CODE "${record_install}")

# `cmake -P BUILD_DIR/uninstall.cmake` removes every file the recorded installs put in
# place, then the folders they created, if nothing else is left in them.
file(
  CONFIGURE
  OUTPUT ${CMAKE_BINARY_DIR}/uninstall.cmake
  CONTENT
    [[cmake_policy(VERSION 3.25)
set(record "@install_record@")
if(NOT EXISTS "${record}")
  message(STATUS "Nothing to uninstall: no install from this build is recorded")
  return()
endif()
file(STRINGS "${record}" entries)
set(dirs "")
foreach(entry IN LISTS entries)
  if(entry MATCHES "/$")
    list(APPEND dirs "${entry}")
  elseif(EXISTS "${entry}" OR IS_SYMLINK "${entry}")
    message(STATUS "Removing ${entry}")
    file(REMOVE "${entry}")
  endif()
endforeach()
# Deepest first, and only when empty: rmdir leaves a folder something else has used.
list(SORT dirs ORDER DESCENDING)
foreach(dir IN LISTS dirs)
  if(IS_DIRECTORY "${dir}")
    execute_process(COMMAND rmdir "${dir}" RESULT_VARIABLE kept ERROR_QUIET)
    if(NOT kept)
      message(STATUS "Removing ${dir}")
    endif()
  endif()
endforeach()
file(REMOVE "${record}")
]]
  @ONLY)

# The same sources package to the same bytes, wherever and whenever they are built, from a
# git checkout or from an archive of it alike: every time stamp in the package is
# SOURCE_DATE_EPOCH, which is, unless the caller sets it, the date of the newest entry in
# debian/changelog (read by cmake/Changelog.cmake), as Debian's own package builds take theirs.

set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/CPackSourceDateEpoch.cmake)
file(
  CONFIGURE
  OUTPUT ${CPACK_PROJECT_CONFIG_FILE}
  CONTENT [[if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  set(ENV{SOURCE_DATE_EPOCH} @changelog_epoch@)
endif()
]]
  @ONLY)

include(CPack)
