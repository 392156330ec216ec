# Tests of src/build (included from tests/build/CMakeLists.txt).
if(WIN32)
  set(BM_BUILD_TEST_SOURCES build_outputs_test.cpp cmake_build_test.cpp desktop_shortcut_test.cpp
    sdk_acquisition_test.cpp)
  list(TRANSFORM BM_BUILD_TEST_SOURCES PREPEND ${CMAKE_CURRENT_LIST_DIR}/)
  bm_add_gtest(build_tests SOURCES ${BM_BUILD_TEST_SOURCES} LIBS bm_build bm_app_test_support)
endif()

# The embedded archive: reproducible, and readable by the standard unzip tools.
if(CMAKE_HOST_UNIX)
  add_test(NAME SourceArchive.Reproducible
    COMMAND ${CMAKE_COMMAND} -DSOURCE_ROOT=${CMAKE_SOURCE_DIR} -DPACK_TOOL=${BM_PACK_TOOL}
            -DWORK_DIR=${CMAKE_BINARY_DIR}/source_archive_test
            -P ${CMAKE_CURRENT_LIST_DIR}/source_archive_test.cmake)
  set_tests_properties(SourceArchive.Reproducible PROPERTIES TIMEOUT 120)
  if(NOT WIN32)
    add_test(NAME SourceArchive.Listing
      COMMAND ${CMAKE_CURRENT_LIST_DIR}/source_archive_listing_test.sh ${BM_EMBEDDED_ARCHIVE}
              ${BM_GAME_SOURCE_ENTRY_FILE})
  endif()
endif()
