# `cpack --preset default` makes a Debian package of what `cmake --install` installs.
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VENDOR "the eolconv-maxdemo authors")
set(CPACK_PACKAGE_CONTACT
    "eolconv-maxdemo authors <maintainers@users.noreply.c-seed-4ec9f244.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "convert line endings; print the largest of five integers")
# Lines as Debian shows them, none longer than 80 characters.
string(
  JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "Two small command-line programs."
  ""
  "eolconv turns the CR LF text file sample2.txt in the current directory into"
  "the LF file sample.txt: it drops every CR byte and copies every other byte"
  "unchanged, streaming in fixed-size blocks. It leaves the output alone when"
  "the conversion cannot start, refuses when both names are the same file, and"
  "reports every failure."
  ""
  "maxdemo prints the largest of the fixed integers 1, 2, 5, 4 and 8, that is 8,"
  "and reports a failed write to standard output.")
set(CPACK_PACKAGE_INSTALL_DIRECTORY ${PROJECT_NAME})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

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
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright DESTINATION ${doc_dir})
add_gzipped(${PROJECT_SOURCE_DIR}/packaging/changelog ${CMAKE_BINARY_DIR}/changelog.gz)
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

# The same commit packages to the same bytes, wherever and whenever it is built: every time
# stamp in the package is SOURCE_DATE_EPOCH, which cpack takes, unless the caller sets it,
# from the last commit's date in a git checkout of this tree, else from the date of this
# release's changelog entry (kept equal to the date in packaging/changelog).
file(REAL_PATH ${PROJECT_SOURCE_DIR} source_dir)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/CPackSourceDateEpoch.cmake)
file(
  CONFIGURE
  OUTPUT ${CPACK_PROJECT_CONFIG_FILE}
  CONTENT
    [[cmake_policy(VERSION 3.25)
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  set(epoch 1797768000)
  execute_process(
    COMMAND git -C "@source_dir@" rev-parse --show-toplevel
    OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed ERROR_QUIET)
  if(NOT failed AND top STREQUAL "@source_dir@")
    execute_process(
      COMMAND git -C "@source_dir@" log -1 --format=%ct
      OUTPUT_VARIABLE commit_time OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(commit_time MATCHES "^[0-9]+$")
      set(epoch ${commit_time})
    endif()
  endif()
  set(ENV{SOURCE_DATE_EPOCH} ${epoch})
endif()
]]
  @ONLY)

include(CPack)
