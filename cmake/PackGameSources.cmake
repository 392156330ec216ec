# cmake -P PackGameSources.cmake
#   -DSOURCE_ROOT=<repository root> -DSTAGE_DIR=<folder> -DRAW_ZIP=<file>
#   -DPACKED_ZIP=<file> -DHEADER=<file> -DPACK_TOOL=<pack_sources program>
#
# Stages the game's source tree (game/ plus the program's own portable
# modules src/assets and src/config) and packs it into the ZIP that the
# program embeds, with a header holding its bytes and fingerprint.

foreach(var SOURCE_ROOT STAGE_DIR RAW_ZIP PACKED_ZIP HEADER PACK_TOOL)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "PackGameSources.cmake needs -D${var}=...")
  endif()
endforeach()

include(${CMAKE_CURRENT_LIST_DIR}/BmGameSourceFiles.cmake)
bm_game_source_files(${SOURCE_ROOT} entries sources)

file(REMOVE_RECURSE ${STAGE_DIR})
foreach(entry source IN ZIP_LISTS entries sources)
  get_filename_component(folder ${STAGE_DIR}/${entry} DIRECTORY)
  file(MAKE_DIRECTORY ${folder})
  file(COPY_FILE ${source} ${STAGE_DIR}/${entry})
endforeach()

get_filename_component(raw_folder ${RAW_ZIP} DIRECTORY)
file(MAKE_DIRECTORY ${raw_folder})
file(REMOVE ${RAW_ZIP})
execute_process(
  COMMAND ${CMAKE_COMMAND} -E tar cf ${RAW_ZIP} --format=zip "--mtime=2025-01-01 00:00:00" ${entries}
  WORKING_DIRECTORY ${STAGE_DIR}
  RESULT_VARIABLE tar_result)
if(NOT tar_result EQUAL 0)
  message(FATAL_ERROR "Packing the game sources failed: ${tar_result}")
endif()

execute_process(COMMAND ${PACK_TOOL} ${RAW_ZIP} ${PACKED_ZIP} ${HEADER} RESULT_VARIABLE pack_result)
if(NOT pack_result EQUAL 0)
  message(FATAL_ERROR "pack_sources failed: ${pack_result}")
endif()
