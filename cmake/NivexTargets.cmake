# The two helpers every CMakeLists.txt of the tree builds its targets with, so that libraries and
# tests are named, labelled and prefixed alike.
#
# nivex_library(<name> STATIC|SHARED|MODULE|INTERFACE
#               [SOURCES <file>...]          the units (STATIC, MODULE), relative to the calling
#                                            folder
#               [INCLUDES <dir>...]          include directories the library's users get too
#               [PRIVATE_INCLUDES <dir>...]  include directories of its own units only
#               [LINK <item>...] [PRIVATE_LINK <item>...]
#               [WRAPS <archive>]            SHARED: the library is that internal archive, whole
#               [SOVERSION <n>] [EXPORT_NODE <node>] [EXPORT_HEADERS <header>...])
#
# Each shared library of the product wraps its internal static archive whole (the units are
# compiled once, position independent, with hidden visibility), so the tests and fuzz targets
# link the archive itself and reach internal code without anything being exported for them. A
# shared library gets its SONAME from SOVERSION, its include directory for consumers (build
# tree and installed), "no undefined symbols", and its linker version script from EXPORT_NODE
# (cmake/ExportMap.cmake; EXPORT_HEADERS are the headers whose NIVEX_API names it exports).
# The include directories of an archive are those of the build tree only: archives are never
# installed. A MODULE is a library loaded at run time (a test's second module of the process).
#
# nivex_test(<name> [SOURCES <file>...] [LINK <item>...] [DEFINES <definition>...]
#            [DEPENDS <target>...] [COMMAND <arg>...] [TIMEOUT <seconds>] [NO_MAIN] [BUILD_ONLY]
#            [RUNS_NIVEXCTL])
#
# Called in tests/<suite>/: builds the target <suite>_<name> from SOURCES (with the shared test
# support, tests/support, and GoogleTest's main unless NO_MAIN) and registers its GoogleTest
# tests with ctest as "<suite>.<TestSuite>.<Test>", or, with COMMAND, one test "<suite>.<name>"
# that runs the command (a script, or the target itself: $<TARGET_FILE:<suite>_<name>>). Every
# test is labelled <suite> and bounded by TIMEOUT (default 120 s). BUILD_ONLY builds the target
# and registers nothing (the libFuzzer build of the fuzz targets). RUNS_NIVEXCTL: where the tool
# is built, the tests find it at NIVEXCTL_PATH and are built after it.

function(nivex_library name kind)
  cmake_parse_arguments(PARSE_ARGV 2 ARG "" "WRAPS;SOVERSION;EXPORT_NODE"
    "SOURCES;INCLUDES;PRIVATE_INCLUDES;LINK;PRIVATE_LINK;EXPORT_HEADERS")
  if(kind STREQUAL "INTERFACE")
    add_library(${name} INTERFACE)
    foreach(dir IN LISTS ARG_INCLUDES)
      target_include_directories(${name} INTERFACE $<BUILD_INTERFACE:${dir}>)
    endforeach()
    target_link_libraries(${name} INTERFACE ${ARG_LINK})
    return()
  endif()
  if(kind STREQUAL "STATIC" OR kind STREQUAL "MODULE")
    add_library(${name} ${kind} ${ARG_SOURCES})
    foreach(dir IN LISTS ARG_INCLUDES)
      target_include_directories(${name} PUBLIC $<BUILD_INTERFACE:${dir}>)
    endforeach()
  elseif(kind STREQUAL "SHARED")
    if(NOT ARG_WRAPS OR NOT ARG_SOVERSION)
      message(FATAL_ERROR "nivex_library(${name} SHARED) needs WRAPS and SOVERSION")
    endif()
    add_library(${name} SHARED ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
    set_target_properties(${name} PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${ARG_SOVERSION})
    target_link_libraries(${name} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${ARG_WRAPS}>")
    # The headers need C++17; a consumer that asks for a later standard keeps it.
    target_compile_features(${name} PUBLIC cxx_std_17)
    foreach(dir IN LISTS ARG_INCLUDES)
      target_include_directories(${name} PUBLIC $<BUILD_INTERFACE:${dir}>)
    endforeach()
    target_include_directories(${name} PUBLIC
      $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/nivexCommon>)
    target_link_options(${name} PRIVATE -Wl,--no-undefined)
    if(ARG_EXPORT_NODE)
      nivex_export_map(${name} ${ARG_EXPORT_NODE} HEADERS ${ARG_EXPORT_HEADERS})
    endif()
  else()
    message(FATAL_ERROR "nivex_library(${name}): kind must be STATIC, SHARED, MODULE or INTERFACE")
  endif()
  target_include_directories(${name} PRIVATE ${ARG_PRIVATE_INCLUDES})
  target_link_libraries(${name} PUBLIC ${ARG_LINK} PRIVATE ${ARG_PRIVATE_LINK})
endfunction()

function(nivex_test name)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "NO_MAIN;BUILD_ONLY;RUNS_NIVEXCTL" "TIMEOUT"
    "SOURCES;LINK;DEFINES;DEPENDS;COMMAND")
  if(ARG_RUNS_NIVEXCTL AND TARGET nivexctl)
    list(APPEND ARG_DEFINES NIVEXCTL_PATH="$<TARGET_FILE:nivexctl>")
    list(APPEND ARG_DEPENDS nivexctl)
  endif()
  get_filename_component(suite ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  set(target ${suite}_${name})
  if(ARG_SOURCES)
    add_executable(${target} ${ARG_SOURCES})
    target_link_libraries(${target} PRIVATE ${ARG_LINK})
    if(NOT ARG_NO_MAIN)
      target_link_libraries(${target} PRIVATE nivexTestSupport GTest::gtest_main)
    endif()
    target_compile_definitions(${target} PRIVATE ${ARG_DEFINES})
    if(ARG_DEPENDS)
      add_dependencies(${target} ${ARG_DEPENDS})
    endif()
  endif()
  if(ARG_BUILD_ONLY)
    return()
  endif()
  if(ARG_COMMAND)
    add_test(NAME ${suite}.${name} COMMAND ${ARG_COMMAND})
    set_tests_properties(${suite}.${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS ${suite})
  else()
    gtest_discover_tests(${target} TEST_PREFIX "${suite}." DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS ${suite})
  endif()
endfunction()
