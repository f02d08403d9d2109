# One library: its sources, its export list, and the shared frame compiled in
# under the library's own names.
set(TARNEX_FRAME_DIR ${CMAKE_CURRENT_LIST_DIR}/../frame)

function(tarnex_library name)
  cmake_parse_arguments(LIB "" "CLASS;FUNCTION;VARIABLE;INIT;DEF" "SOURCES" ${ARGN})
  add_library(${name} SHARED ${LIB_SOURCES} ${TARNEX_FRAME_DIR}/frame.cpp ${LIB_DEF})
  target_include_directories(${name} PRIVATE ${TARNEX_FRAME_DIR})
  target_compile_definitions(${name} PRIVATE
    FRAME_CLASS=${LIB_CLASS} FRAME_FUNCTION=${LIB_FUNCTION}
    FRAME_VARIABLE=${LIB_VARIABLE} FRAME_INIT=${LIB_INIT})
  # Every operation rounds to binary64 whatever the caller's x87 precision.
  target_compile_options(${name} PRIVATE -O2 -msse2 -mfpmath=sse -ffp-contract=off)
  # Imports from KERNEL32.dll and msvcrt.dll only; no link time stamp, so one
  # commit builds the same bytes with one toolchain version (Debian 12's
  # mingw-w64 g++ 12.2, which calls itself 12-win32; build.sh prints it).
  # Another compiler version may make other code.
  target_link_options(${name} PRIVATE -static-libgcc -static-libstdc++ -s -Wl,--no-insert-timestamp)
  set_target_properties(${name} PROPERTIES PREFIX "" RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
endfunction()
