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
  "reports every failure it can see."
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

# The same sources package to the same bytes, wherever and whenever they are built, from a
# git checkout or from an archive of it alike: every time stamp in the package is
# SOURCE_DATE_EPOCH, which is, unless the caller sets it, the date of the newest entry in
# packaging/changelog, as Debian's own package builds take theirs.

# changelog_epoch(FILE VAR): the seconds since 1970 of FILE's first trailer line,
# " -- NAME <MAIL>  Day, D Mon YYYY HH:MM:SS +HHMM".
function(changelog_epoch file var)
  file(STRINGS ${file} trailers REGEX "^ -- ")
  list(GET trailers 0 trailer)
  set(date_pattern "[A-Z][a-z][a-z], ([0-9]+) ([A-Z][a-z][a-z]) ([0-9]+) ")
  string(APPEND date_pattern "([0-9]+):([0-9]+):([0-9]+) ([-+])([0-9][0-9])([0-9][0-9])")
  if(NOT trailer MATCHES ">  ${date_pattern}$")
    message(FATAL_ERROR "${file}: no date in the trailer line '${trailer}'")
  endif()
  set(values "")
  foreach(index RANGE 1 9)
    list(APPEND values "${CMAKE_MATCH_${index}}")
  endforeach()
  foreach(field IN ITEMS day month_name year hour minute second sign offset_hours offset_minutes)
    list(POP_FRONT values value)
    # Without leading zeros, which math() might not take as decimal.
    string(REGEX REPLACE "^0+([0-9])" "\\1" ${field} "${value}")
  endforeach()
  set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
  list(FIND months ${month_name} month)
  if(month LESS 0)
    message(FATAL_ERROR "${file}: no month '${month_name}' in '${trailer}'")
  endif()
  # Days since 1970-01-01 in the Gregorian calendar, counting years from March so that the
  # leap day ends them: month 0 is March, 11 is February.
  if(month LESS 2)
    math(EXPR year "${year} - 1")
    math(EXPR month "${month} + 10")
  else()
    math(EXPR month "${month} - 2")
  endif()
  math(EXPR era "${year} / 400")
  math(EXPR year_of_era "${year} - ${era} * 400")
  math(EXPR day_of_year "(153 * ${month} + 2) / 5 + ${day} - 1")
  math(EXPR days "${era} * 146097 + ${year_of_era} * 365 + ${year_of_era} / 4 \
                  - ${year_of_era} / 100 + ${day_of_year} - 719468")
  math(EXPR offset "${offset_hours} * 3600 + ${offset_minutes} * 60")
  if(sign STREQUAL "+")
    math(EXPR offset "-${offset}")
  endif()
  math(EXPR epoch "${days} * 86400 + ${hour} * 3600 + ${minute} * 60 + ${second} + ${offset}")
  set(${var} ${epoch} PARENT_SCOPE)
endfunction()

set(changelog ${PROJECT_SOURCE_DIR}/packaging/changelog)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${changelog})
changelog_epoch(${changelog} changelog_epoch)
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
