# The game source archive embedded in the program: packed at build time from
# game/ and src/{assets,config}, exposed as the generated header
# <build>/generated/game_build/embedded_source_archive.h through the interface
# library bm_embedded_sources.

include(${CMAKE_CURRENT_LIST_DIR}/BmGameSourceFiles.cmake)

# pack_sources runs on the build host. When cross-compiling it is built with
# the host's own C++ compiler.
set(BM_PACK_TOOL_SOURCES
  ${CMAKE_SOURCE_DIR}/tools/pack_sources.cpp
  ${CMAKE_SOURCE_DIR}/src/assets/sha256.cpp)
if(CMAKE_CROSSCOMPILING)
  find_program(BM_HOST_CXX NAMES c++ g++ clang++ REQUIRED)
  set(BM_PACK_TOOL ${CMAKE_BINARY_DIR}/host/pack_sources)
  add_custom_command(
    OUTPUT ${BM_PACK_TOOL}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/host
    COMMAND ${BM_HOST_CXX} -std=c++20 -O2 -I${CMAKE_SOURCE_DIR}/src -o ${BM_PACK_TOOL}
            ${BM_PACK_TOOL_SOURCES}
    DEPENDS ${BM_PACK_TOOL_SOURCES} ${CMAKE_SOURCE_DIR}/src/assets/sha256.h
    COMMENT "Building pack_sources for the build host"
    VERBATIM)
  set(BM_PACK_TOOL_DEPENDS ${BM_PACK_TOOL})
else()
  add_executable(pack_sources ${BM_PACK_TOOL_SOURCES})
  target_include_directories(pack_sources PRIVATE ${CMAKE_SOURCE_DIR}/src)
  set_target_properties(pack_sources PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/host)
  set(BM_PACK_TOOL $<TARGET_FILE:pack_sources>)
  set(BM_PACK_TOOL_DEPENDS pack_sources)
endif()

bm_game_source_files(${CMAKE_SOURCE_DIR} BM_GAME_SOURCE_ENTRIES BM_GAME_SOURCE_INPUTS)
# New or removed files re-run the configuration, which refreshes the lists.
file(GLOB_RECURSE BM_GAME_SOURCE_GLOB CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/game/config/* ${CMAKE_SOURCE_DIR}/game/src/*
  ${CMAKE_SOURCE_DIR}/src/assets/*.h ${CMAKE_SOURCE_DIR}/src/assets/*.cpp
  ${CMAKE_SOURCE_DIR}/src/config/*.h ${CMAKE_SOURCE_DIR}/src/config/*.cpp)

# The entry list as a file: adding or removing a packed file changes it, which
# re-packs the archive even though no packed file's time changed.
string(REPLACE ";" "\n" BM_GAME_SOURCE_ENTRY_LINES "${BM_GAME_SOURCE_ENTRIES}")
set(BM_GAME_SOURCE_ENTRY_FILE ${CMAKE_BINARY_DIR}/game_sources/entries.txt)
file(CONFIGURE OUTPUT ${BM_GAME_SOURCE_ENTRY_FILE} CONTENT "${BM_GAME_SOURCE_ENTRY_LINES}\n")

set(BM_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
set(BM_EMBEDDED_ARCHIVE ${CMAKE_BINARY_DIR}/game_sources/brackenmoore_sources.zip)
set(BM_EMBEDDED_HEADER ${BM_GENERATED_DIR}/game_build/embedded_source_archive.h)
add_custom_command(
  OUTPUT ${BM_EMBEDDED_HEADER} ${BM_EMBEDDED_ARCHIVE}
  COMMAND ${CMAKE_COMMAND}
          -DSOURCE_ROOT=${CMAKE_SOURCE_DIR}
          -DSTAGE_DIR=${CMAKE_BINARY_DIR}/game_sources/tree
          -DRAW_ZIP=${CMAKE_BINARY_DIR}/game_sources/raw.zip
          -DPACKED_ZIP=${BM_EMBEDDED_ARCHIVE}
          -DHEADER=${BM_EMBEDDED_HEADER}
          -DPACK_TOOL=${BM_PACK_TOOL}
          -P ${CMAKE_SOURCE_DIR}/cmake/PackGameSources.cmake
  DEPENDS ${BM_GAME_SOURCE_INPUTS} ${BM_GAME_SOURCE_ENTRY_FILE} ${BM_PACK_TOOL_DEPENDS}
          ${CMAKE_SOURCE_DIR}/cmake/PackGameSources.cmake
          ${CMAKE_SOURCE_DIR}/cmake/BmGameSourceFiles.cmake
  COMMENT "Packing the game sources"
  VERBATIM)
add_custom_target(bm_game_source_archive ALL DEPENDS ${BM_EMBEDDED_HEADER})

add_library(bm_embedded_sources INTERFACE)
target_include_directories(bm_embedded_sources INTERFACE ${BM_GENERATED_DIR})
add_dependencies(bm_embedded_sources bm_game_source_archive)
