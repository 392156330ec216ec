# The same commit built with the same toolchain gives the same program bytes,
# whatever the checkout folder, the build folder or the day: anyone can rebuild
# a release with scripts/release.sh and compare its SHA-256.
# Included before any target is defined, so the archive rules below reach
# every static library.

if(MINGW)
  # Folders appear in __FILE__ (assert messages) and in debug information; both
  # become relative names. GCC checks the last given map first, so the build
  # folder wins where it lies inside the source folder.
  add_compile_options(
    "$<$<COMPILE_LANGUAGE:C,CXX>:-ffile-prefix-map=${CMAKE_SOURCE_DIR}/=>"
    "$<$<COMPILE_LANGUAGE:C,CXX>:-ffile-prefix-map=${CMAKE_BINARY_DIR}/=build/>")
  # ld writes the link time into the PE header unless told not to; the field
  # is then 0.
  add_link_options(-Wl,--no-insert-timestamp)
  # Static libraries without member times, owners and modes (ar's D flag).
  foreach(lang C CXX)
    set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcD <TARGET> <LINK_FLAGS> <OBJECTS>")
    set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qD <TARGET> <LINK_FLAGS> <OBJECTS>")
    set(CMAKE_${lang}_ARCHIVE_FINISH "<CMAKE_RANLIB> -D <TARGET>")
  endforeach()
elseif(MSVC)
  # cl and link (and clang-cl, lld-link) replace time stamps with a hash of
  # the contents.
  add_compile_options($<$<COMPILE_LANGUAGE:C,CXX>:/Brepro>)
  add_link_options(/Brepro)
endif()

# bm_release_program(<target>): a program that ships carries no symbol table
# in its optimised builds (the table names object files and their local
# symbols, nothing a user needs).
function(bm_release_program target)
  if(MINGW)
    target_link_options(${target} PRIVATE $<$<CONFIG:Release,MinSizeRel>:-s>)
  endif()
endfunction()
