# Windows programs built here run under Wine. Every test process gets the
# same private prefix under the build tree and a scratch HOME, so a test run
# never touches ~/.wine or the real home folder. scripts/wine-env.sh creates
# the prefix before CTest starts.
find_program(BM_WINE64 NAMES wine64 PATHS /usr/lib/wine /usr/bin NO_DEFAULT_PATH)
find_program(BM_WINE64 NAMES wine64)
if(NOT BM_WINE64)
  message(WARNING "wine64 not found: Windows tests cannot run on this machine")
  set(BM_WINE64 wine64)
endif()
set(BM_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix CACHE PATH "Wine prefix for the tests")
set(BM_WINE_HOME ${CMAKE_BINARY_DIR}/winehome CACHE PATH "HOME for the test prefix")
set(CMAKE_CROSSCOMPILING_EMULATOR
    /usr/bin/env
    WINEPREFIX=${BM_WINEPREFIX}
    HOME=${BM_WINE_HOME}
    WINEDEBUG=-all
    WINEDLLOVERRIDES=mscoree,mshtml,winemenubuilder.exe=d
    ${BM_WINE64})
