# add_program(NAME [SOURCES file...] [TESTS file...] [BENCHMARKS file...]) builds one
# program folder laid out as
#   NAME.h, NAME.cpp      the unit, as the library NAME_lib, with any further SOURCES
#   main.cpp              the thin entry, as the program NAME (installed, with NAME.1
#                         configured into the build folder and gzipped by its build)
#   NAME_test.cpp, main_test.cpp   unit and end-to-end tests (main_test.cpp where there is
#                         one), with any further TESTS, as NAME_test
#   NAME_benchmark.cpp    the benchmark, or else the BENCHMARKS given, as NAME_benchmark,
#                         when BUILD_BENCHMARKS is on
# The tests find the built program through the macro NAME_PROGRAM, NAME in capitals; the
# entry gets the project's version as PROGRAM_VERSION, and its message sizes from
# message_sizes (CMakeLists.txt).
# add_gzipped(SOURCE OUTPUT [WITH TARGET...]) makes OUTPUT, SOURCE compressed as Debian
# wants man pages and changelogs: best compression, no name or time stamp inside, so builds
# repeat. It is made by every build, and by that of each TARGET too, so that a build of the
# programs alone (the demo's) can be installed.
function(add_gzipped source output)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "WITH")
  get_filename_component(name ${output} NAME)
  add_custom_command(
    OUTPUT ${output}
    COMMAND gzip -9nc ${source} > ${output}
    DEPENDS ${source}
    COMMENT "Compressing ${name}")
  string(MAKE_C_IDENTIFIER "compress_${name}" target)
  add_custom_target(${target} ALL DEPENDS ${output})
  foreach(with IN LISTS arg_WITH)
    add_dependencies(${with} ${target})
  endforeach()
endfunction()

# Debian's default hardening for the programs and the units they link, always a
# position-independent executable with full RELRO (every symbol bound at load time, the
# tables read-only afterwards); with HARDENING also the stack protector, stack clash
# protection, control-flow protection (where the target has it: x86's CET) and libc calls
# checked where the optimiser knows the buffer's size (which needs -O1 or more). HARDENING
# is on unless the builder passes compiler flags of their own, in CXXFLAGS, CPPFLAGS or
# CMAKE_CXX_FLAGS, as a packager's dpkg-buildflags and the sanitizer and fuzz presets do:
# those flags then decide.
string(STRIP "${CMAKE_CXX_FLAGS}" builder_flags)
if(builder_flags STREQUAL "")
  set(hardening_default ON)
else()
  set(hardening_default OFF)
endif()
option(HARDENING "Build the programs with Debian's default hardening flags" ${hardening_default})
add_library(program_hardening INTERFACE)
# Position-independent code for an executable, in the units too (not a library's -fPIC).
target_compile_options(program_hardening INTERFACE -fPIE)
target_link_options(program_hardening INTERFACE -pie LINKER:-z,relro,-z,now)
if(HARDENING)
  include(CheckCXXCompilerFlag)
  check_cxx_compiler_flag(-fcf-protection HAVE_CF_PROTECTION)
  target_compile_options(program_hardening INTERFACE -fstack-protector-strong
                                                     -fstack-clash-protection)
  if(HAVE_CF_PROTECTION)
    target_compile_options(program_hardening INTERFACE -fcf-protection)
  endif()
  target_compile_definitions(program_hardening
                             INTERFACE $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:_FORTIFY_SOURCE=2>)
endif()
# The C++ runtime linked into the programs, glibc left shared: loading and relocating the
# shared libstdc++ is most of a start-up, which on a small file is most of a run.
option(STATIC_CXX_RUNTIME "Link the C++ runtime (libstdc++, libgcc) into the programs" ON)
add_library(program_runtime INTERFACE)
if(STATIC_CXX_RUNTIME)
  # Leaves out the runtime's sections the program never reaches (a third of it, or more).
  target_link_options(program_runtime INTERFACE -static-libstdc++ -static-libgcc
                      LINKER:--gc-sections)
endif()

# Before anything is installed: note the install's folders that do not exist yet, so that
# the uninstall (see Packaging.cmake) removes those this install creates and no other.
string(
  CONFIGURE
    [[
cmake_policy(PUSH)
cmake_policy(VERSION 3.25)
set(missing_install_dirs "")
foreach(dir IN ITEMS "@CMAKE_INSTALL_BINDIR@" "@CMAKE_INSTALL_MANDIR@/man1"
                     "@CMAKE_INSTALL_DATADIR@/doc/@PROJECT_NAME@")
  if(NOT IS_ABSOLUTE "${dir}")
    set(dir "${CMAKE_INSTALL_PREFIX}/${dir}")
  endif()
  while(NOT EXISTS "$ENV{DESTDIR}${dir}" AND NOT "${dir}" IN_LIST missing_install_dirs)
    list(APPEND missing_install_dirs "${dir}")
    get_filename_component(dir "${dir}" DIRECTORY)
  endwhile()
endforeach()
cmake_policy(POP)
]]
    note_missing_dirs
  @ONLY)
install(CODE "${note_missing_dirs}")

function(add_program name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;TESTS;BENCHMARKS")
  if(NOT arg_BENCHMARKS)
    set(arg_BENCHMARKS ${name}_benchmark.cpp)
  endif()
  add_library(${name}_lib STATIC ${name}.cpp ${arg_SOURCES})
  target_include_directories(${name}_lib PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name}_lib PRIVATE project_warnings program_hardening)

  add_executable(${name} main.cpp)
  target_link_libraries(${name} PRIVATE ${name}_lib project_warnings program_hardening
                                        program_runtime message_sizes)
  target_compile_definitions(${name} PRIVATE PROGRAM_VERSION="${PROJECT_VERSION}")

  install(TARGETS ${name} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # The page's .TH line takes the version and the changelog's date (see Changelog.cmake).
  set(MANUAL_VERSION "${PROJECT_NAME} ${PROJECT_VERSION}")
  set(MANUAL_DATE "${changelog_day}")
  configure_file(${name}.1 ${name}.1 @ONLY)
  add_gzipped(${CMAKE_CURRENT_BINARY_DIR}/${name}.1 ${CMAKE_CURRENT_BINARY_DIR}/${name}.1.gz
              WITH ${name})
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${name}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

  if(BUILD_TESTING)
    string(TOUPPER ${name} upper)
    set(end_to_end_tests)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/main_test.cpp)
      set(end_to_end_tests main_test.cpp)
    endif()
    add_executable(${name}_test ${name}_test.cpp ${end_to_end_tests} ${arg_TESTS})
    target_link_libraries(${name}_test PRIVATE ${name}_lib test_support project_warnings
                                               GTest::gtest_main)
    target_compile_definitions(${name}_test PRIVATE ${upper}_PROGRAM="$<TARGET_FILE:${name}>"
                                                    PROGRAM_VERSION="${PROJECT_VERSION}")
    add_dependencies(${name}_test ${name})
    gtest_discover_tests(${name}_test DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES PROPERTIES TIMEOUT 120)
  endif()

  if(BUILD_BENCHMARKS)
    add_executable(${name}_benchmark ${arg_BENCHMARKS})
    target_link_libraries(${name}_benchmark PRIVATE ${name}_lib project_warnings
                                                    benchmark::benchmark_main)
  endif()
endfunction()
