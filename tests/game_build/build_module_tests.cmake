# Tests of src/game_build (included from tests/game_build/CMakeLists.txt).
if(WIN32)
  # Outside tools are stand-ins on each case's own search path, with the
  # temporary folder moved into the case's own folder: safe to run in parallel.
  set(BM_BUILD_TEST_SOURCES build_outputs_test.cpp cmake_build_test.cpp cmake_build_run_test.cpp
    embedded_sources_test.cpp sdk_acquisition_test.cpp setup_record_test.cpp)
  list(TRANSFORM BM_BUILD_TEST_SOURCES PREPEND ${CMAKE_CURRENT_LIST_DIR}/)
  bm_add_gtest(build_tests SOURCES ${BM_BUILD_TEST_SOURCES}
    LIBS bm_game_build bm_app_test_support bm_tool_doubles TIMEOUT 180)

  # The shortcut lives at the one desktop of the shared test prefix: these
  # cases run one at a time, and never beside others that write there.
  bm_add_gtest(build_desktop_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/desktop_shortcut_test.cpp
    LIBS bm_game_build RESOURCE_LOCK wineprefix_fixed_paths)

  # What the embedded archive must unpack to: "entry|source file" lines, with
  # the sources as the Windows program sees them (Wine maps / to drive Z:).
  set(source_list_lines "")
  foreach(entry source IN ZIP_LISTS BM_GAME_SOURCE_ENTRIES BM_GAME_SOURCE_INPUTS)
    if(NOT CMAKE_HOST_WIN32)
      set(source "Z:${source}")
    endif()
    string(APPEND source_list_lines "${entry}|${source}\n")
  endforeach()
  set(BM_GAME_SOURCE_LIST ${CMAKE_CURRENT_BINARY_DIR}/packed_game_sources.txt)
  file(CONFIGURE OUTPUT ${BM_GAME_SOURCE_LIST} CONTENT "${source_list_lines}")
  set(source_list_for_test ${BM_GAME_SOURCE_LIST})
  if(NOT CMAKE_HOST_WIN32)
    set(source_list_for_test "Z:${BM_GAME_SOURCE_LIST}")
  endif()
  target_compile_definitions(build_tests PRIVATE BM_GAME_SOURCE_LIST="${source_list_for_test}")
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
