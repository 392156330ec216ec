# cmake -P source_archive_test.cmake -DSOURCE_ROOT=<repo> -DPACK_TOOL=<pack_sources> -DWORK_DIR=<scratch>
#
# The embedded archive is reproducible: two copies of the same tree whose
# files differ in times and permission bits pack to identical bytes, and any
# change to a packed file changes the fingerprint.

include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/BmGameSourceFiles.cmake)
bm_game_source_files(${SOURCE_ROOT} entries sources)
file(REMOVE_RECURSE ${WORK_DIR})

# Copies every input file of the tree under `root`, keeping the layout the
# packer expects (game/..., src/assets, src/config).
function(copy_tree root)
  foreach(source ${sources})
    file(RELATIVE_PATH relative ${SOURCE_ROOT} ${source})
    get_filename_component(folder ${root}/${relative} DIRECTORY)
    file(MAKE_DIRECTORY ${folder})
    file(COPY_FILE ${source} ${root}/${relative})
  endforeach()
endfunction()

function(pack root out_header out_zip)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DSOURCE_ROOT=${root} -DSTAGE_DIR=${root}/stage
            -DRAW_ZIP=${root}/raw.zip -DPACKED_ZIP=${root}/packed.zip -DHEADER=${root}/archive.h
            -DPACK_TOOL=${PACK_TOOL} -P ${CMAKE_CURRENT_LIST_DIR}/../../cmake/PackGameSources.cmake
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "packing ${root} failed")
  endif()
  file(READ ${root}/archive.h header)
  set(${out_header} "${header}" PARENT_SCOPE)
  set(${out_zip} ${root}/packed.zip PARENT_SCOPE)
endfunction()

copy_tree(${WORK_DIR}/first)
execute_process(COMMAND ${CMAKE_COMMAND} -E sleep 2)
copy_tree(${WORK_DIR}/second)
file(GLOB_RECURSE second_files ${WORK_DIR}/second/*)
file(TOUCH ${second_files})
file(CHMOD ${second_files} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ WORLD_READ)

pack(${WORK_DIR}/first first_header first_zip)
pack(${WORK_DIR}/second second_header second_zip)
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${first_zip} ${second_zip}
                RESULT_VARIABLE differ)
if(NOT differ EQUAL 0)
  message(FATAL_ERROR "Two copies of the same tree packed to different bytes")
endif()
if(NOT first_header STREQUAL second_header)
  message(FATAL_ERROR "Two copies of the same tree gave different headers")
endif()

# One more byte in any packed file must change the fingerprint.
string(REGEX MATCH "kSourcesFingerprint\\[\\] = \"([0-9a-f]+)\"" _ "${first_header}")
set(first_fingerprint ${CMAKE_MATCH_1})
string(LENGTH "${first_fingerprint}" length)
if(NOT length EQUAL 64)
  message(FATAL_ERROR "No 64-digit fingerprint in the header")
endif()
foreach(changed game/brackenmoore_manifest.toml src/config/user_config.h)
  file(APPEND ${WORK_DIR}/second/${changed} " ")
  pack(${WORK_DIR}/second changed_header changed_zip)
  string(REGEX MATCH "kSourcesFingerprint\\[\\] = \"([0-9a-f]+)\"" _ "${changed_header}")
  if(CMAKE_MATCH_1 STREQUAL first_fingerprint)
    message(FATAL_ERROR "Changing ${changed} left the fingerprint unchanged")
  endif()
  set(first_fingerprint ${CMAKE_MATCH_1})
endforeach()

file(REMOVE_RECURSE ${WORK_DIR})
message(STATUS "source archive is reproducible")
