# cmake -DSETTINGS=<file> -P game_build_test.cmake
#
# Unpacks the game's source tree from the archive the program embeds (or,
# without one, stages the same files: game/ plus the shared src/assets and
# src/config), configures and builds it with the mingw toolchain against the
# stub Corvane SDK, and runs brackenmoore.exe under Wine three times:
#   1. the launcher's arguments (--data, --config, --game-path, --no-wizard and
#      forwarded ones) with a config.toml of non-default settings;
#   2. the same options written with "=", and a configuration file of another
#      name;
#   3. started by a launcher (RECOMPLAUNCHER=1, RECOMPLAUNCHER_DATA) whose
#      config.toml names missing game files: no question, an error on standard
#      error and exit code 2.
# The stub runtime records what the host handed over in corvane_stub_run.txt.
cmake_minimum_required(VERSION 3.25)
include(${SETTINGS})

set_property(GLOBAL PROPERTY BM_FAILURES "")
function(fail message)
  set_property(GLOBAL APPEND PROPERTY BM_FAILURES "${message}")
  message(SEND_ERROR "${message}")
endfunction()

function(expect_contains text needle what)
  string(FIND "${text}" "${needle}" at)
  if(at EQUAL -1)
    fail("${what}: expected to find '${needle}' in:\n${text}")
  endif()
endfunction()

# Wine sees the host's / as drive Z:.
function(to_windows path out)
  string(REPLACE "/" "\\" converted "Z:${path}")
  set(${out} "${converted}" PARENT_SCOPE)
endfunction()

function(write_crlf file)
  list(JOIN ARGN "\r\n" text)
  file(WRITE "${file}" "${text}\r\n")
endfunction()

# --- the source tree, as the program unpacks it -------------------------------
set(tree "${WORK_DIR}/tree")
set(build "${WORK_DIR}/build")
file(REMOVE_RECURSE "${WORK_DIR}")
if(ARCHIVE)
  file(ARCHIVE_EXTRACT INPUT "${ARCHIVE}" DESTINATION "${tree}")
else()
  file(MAKE_DIRECTORY "${tree}/src/assets" "${tree}/src/config")
  foreach(root_file CMakeLists.txt CMakePresets.json brackenmoore_manifest.toml config.toml.example)
    file(COPY "${SOURCE_ROOT}/game/${root_file}" DESTINATION "${tree}")
  endforeach()
  file(COPY "${SOURCE_ROOT}/game/config" "${SOURCE_ROOT}/game/src" DESTINATION "${tree}")
  foreach(module assets config)
    file(GLOB module_files "${SOURCE_ROOT}/src/${module}/*.h" "${SOURCE_ROOT}/src/${module}/*.cpp")
    file(COPY ${module_files} DESTINATION "${tree}/src/${module}")
  endforeach()
endif()

# --- the user's game: an extracted folder that passes validation -------------
set(game "${WORK_DIR}/game files")
set(xex_text "XEX2 stand-in executable for the build test")
file(WRITE "${game}/default.xex" "${xex_text}")
string(LENGTH "${xex_text}" xex_size)
file(WRITE "${game}/BrackenmooreGame/Config/Xenon/Cooked/Coalesced.ini" "[Engine]\n")
foreach(i RANGE 1 100)
  file(WRITE "${game}/BrackenmooreGame/CookedXenon/package${i}.xxx" "package ${i}")
endforeach()
file(WRITE "${game}/BrackenmooreGame/Localization/INT/strings.int" "strings")
file(WRITE "${game}/BrackenmooreGame/Movies/intro.bik" "movie")
# The installer puts the user's default.xex where the manifest names it.
file(COPY "${game}/default.xex" DESTINATION "${tree}/local_game_data")

# --- configure and build, bypassing the Windows-only presets ------------------
unset(ENV{CORVANE_SDK})
execute_process(
  COMMAND "${CMAKE_COMMAND}" -S "${tree}" -B "${build}" -G Ninja
          "-DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}"
          "-DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN_FILE}"
          -DCMAKE_BUILD_TYPE=Release
          -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
          "-DCMAKE_CROSSCOMPILING_EMULATOR=${EMULATOR}"
          "-DCORVANE_SDK_DIR=${STUB_SDK}"
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output TIMEOUT 300)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "configuring the game tree failed (${result}):\n${output}")
endif()
if(NOT EXISTS "${tree}/generated/default/corvane_image.cpp")
  fail("code generation wrote nothing into generated/default")
endif()
execute_process(
  COMMAND "${CMAKE_COMMAND}" --build "${build}" --target brackenmoore -j 2
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output TIMEOUT 500)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "building the game tree failed (${result}):\n${output}")
endif()
set(game_exe "${build}/brackenmoore.exe")

# --- running the game host -----------------------------------------------------
# Sets <prefix>_result, <prefix>_stderr and <prefix>_record (the stub
# runtime's record in <data>, empty when there is none).
function(run_game prefix data)
  cmake_parse_arguments(ARG "" "" "ENV;ARGS" ${ARGN})
  file(REMOVE "${data}/corvane_stub_run.txt")
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -E env --unset=RECOMPLAUNCHER --unset=RECOMPLAUNCHER_DATA ${ARG_ENV}
            ${EMULATOR} "${game_exe}" ${ARG_ARGS}
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors TIMEOUT 120)
  set(record "")
  if(EXISTS "${data}/corvane_stub_run.txt")
    file(READ "${data}/corvane_stub_run.txt" record)
  endif()
  set(${prefix}_result "${result}" PARENT_SCOPE)
  set(${prefix}_stderr "${errors}" PARENT_SCOPE)
  set(${prefix}_record "${record}" PARENT_SCOPE)
endfunction()

to_windows("${game}" game_win)

# 1. The launcher's arguments; config.toml's source_path is replaced by
#    --game-path, everything else comes from the file.
set(data1 "${WORK_DIR}/data one")
to_windows("${data1}" data1_win)
write_crlf("${data1}/config.toml"
  "[assets]"
  "source_path = \"Z:/nowhere/Brackenmoore.iso\""
  "data_dir = \"Z:/nowhere\""
  "mount_mode = \"extract\""
  "[gameplay]"
  "fps_mode = \"60\""
  "aspect_ratio = \"21:9\""
  "language = \"fr\""
  "resolution_scale = 2")
run_game(run1 "${data1}" ARGS
  --data "${data1_win}" --config "${data1_win}\\config.toml" --game-path "${game_win}"
  --no-wizard --windowed "two words")
set(what "launcher arguments")
if(NOT run1_result EQUAL 0)
  fail("${what}: exit code ${run1_result}, stderr:\n${run1_stderr}")
endif()
foreach(line
    "image=brackenmoore"
    "xex_size=${xex_size}"
    "data_dir=${data1_win}"
    "game_path=${game_win}"
    "xex_path=${game_win}\\default.xex"
    "mount_mode=directory"
    "language=4"
    "render_size=2560x1440"
    "guest_memory=4294967296"
    "key_hook=set"
    "arg=--windowed\narg=two words\n"
    "hook.BrackenmooreAspectRatioHook=r3=1920 r4=1080 r5=0 r6=0 f1=2.333333"
    "hook.BrackenmooreViewportHook=r3=0 r4=128 r5=1920 r6=823"
    "hook.BrackenmooreFrameIntervalHook=r3=16667 "
    "import.XamUserGetSigninState=r3=1 "
    "import.XamShowMarketplaceUI=r3=1627 ")
  expect_contains("${run1_record}" "${line}" "${what}")
endforeach()
foreach(consumed "arg=--data" "arg=--config" "arg=--game-path" "arg=--no-wizard")
  string(FIND "${run1_record}" "${consumed}" at)
  if(NOT at EQUAL -1)
    fail("${what}: ${consumed} was passed on to the runtime:\n${run1_record}")
  endif()
endforeach()
if(EXISTS "${data1}/brackenmoore.log")
  file(READ "${data1}/brackenmoore.log" log)
  expect_contains("${log}" "[STUB] XamUserGetSigninState: " "${what}, brackenmoore.log")
  expect_contains("${log}" "[RUNTIME] corvane stub: run recorded" "${what}, brackenmoore.log")
else()
  fail("${what}: no brackenmoore.log in the data folder")
endif()

# 2. "=" forms, and a configuration file that is not <data>\config.toml; the
#    game files come from its source_path (written with "/", as the installer
#    writes paths).
set(data2 "${WORK_DIR}/data2")
to_windows("${data2}" data2_win)
write_crlf("${data2}/settings.toml"
  "[assets]"
  "source_path = \"Z:${game}\""
  "[gameplay]"
  "fps_mode = \"unlimited\""
  "aspect_ratio = \"auto\""
  "language = \"de\""
  "resolution_scale = 3")
run_game(run2 "${data2}" ARGS
  "--data=${data2_win}" "--config=${data2_win}\\settings.toml" --no-wizard)
set(what "options with =")
if(NOT run2_result EQUAL 0)
  fail("${what}: exit code ${run2_result}, stderr:\n${run2_stderr}")
endif()
foreach(line
    "data_dir=${data2_win}"
    "game_path=Z:${game}"
    "language=3"
    "render_size=3840x2160"
    "hook.BrackenmooreAspectRatioHook=r3=1920 r4=1080 r5=0 r6=0 f1=1.777778"
    "hook.BrackenmooreFrameIntervalHook=r3=0 ")
  expect_contains("${run2_record}" "${line}" "${what}")
endforeach()
string(FIND "${run2_record}" "arg=" at)
if(NOT at EQUAL -1)
  fail("${what}: an option was passed on to the runtime:\n${run2_record}")
endif()

# 3. Started by a launcher, game files missing: nobody is asked (a message box
#    would block until the timeout), the error goes to standard error.
set(data3 "${WORK_DIR}/data3")
to_windows("${data3}" data3_win)
write_crlf("${data3}/config.toml"
  "[assets]"
  "source_path = \"Z:/nowhere/missing game\"")
run_game(run3 "${data3}" ENV RECOMPLAUNCHER=1 "RECOMPLAUNCHER_DATA=${data3_win}")
set(what "launcher start without game files")
if(NOT run3_result STREQUAL "2")
  fail("${what}: exit code ${run3_result}, expected 2")
endif()
expect_contains("${run3_stderr}" "Configured game path does not exist: Z:/nowhere/missing game"
                "${what}, stderr")
if(NOT run3_record STREQUAL "")
  fail("${what}: the runtime was started anyway")
endif()
if(NOT EXISTS "${data3}/brackenmoore.log")
  fail("${what}: RECOMPLAUNCHER_DATA was not used as the data folder")
endif()

get_property(failures GLOBAL PROPERTY BM_FAILURES)
list(LENGTH failures failure_count)
if(failure_count GREATER 0)
  message(FATAL_ERROR "${failure_count} check(s) failed")
endif()
