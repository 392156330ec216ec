# GoogleTest comes from Debian's source package and is built with the project's
# own compiler, so the same sources serve the native and the mingw build.
set(BM_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources")
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
add_subdirectory(${BM_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/_deps/googletest EXCLUDE_FROM_ALL SYSTEM)

include(GoogleTest)

# bm_add_gtest(<name> SOURCES <files...> [LIBS <targets...>] [TIMEOUT <seconds>] [LABELS <labels...>]
#              [RESOURCE_LOCK <lock>] [SMALL_DRIVE])
# One test program; each of its cases becomes a CTest test. Discovery runs when
# CTest starts, so under Wine it finds the prefix that the test run prepared.
# Cases of programs sharing a RESOURCE_LOCK never run at the same time (for
# example those that place files at fixed paths inside the Wine prefix).
# SMALL_DRIVE: the cases need the small drive of tests/CMakeLists.txt.
function(bm_add_gtest name)
  cmake_parse_arguments(ARG "SMALL_DRIVE" "TIMEOUT;RESOURCE_LOCK" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT ARG_SOURCES)
    return()  # a suite whose sources are not written yet
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  bm_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  # An empty LABELS value would vanish from the property list and turn the
  # next property's name into a label, so each is added only when given.
  set(optional_properties)
  if(ARG_LABELS)
    list(APPEND optional_properties LABELS "${ARG_LABELS}")
  endif()
  if(ARG_RESOURCE_LOCK)
    list(APPEND optional_properties RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
  endif()
  if(ARG_SMALL_DRIVE)
    list(APPEND optional_properties FIXTURES_REQUIRED small_drive
      ENVIRONMENT BM_TEST_SMALL_DRIVE=${BM_SMALL_DRIVE})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} ${optional_properties})
endfunction()
