# Compile options shared by every target of the project.
add_library(zandonfs_warnings INTERFACE)
target_compile_options(zandonfs_warnings INTERFACE -Wall -Wextra -Werror
  $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor -Wshadow>)
# Large files everywhere; the 32-bit build keeps the RPC library's native 32-bit time_t.
add_compile_definitions(_FILE_OFFSET_BITS=64)

if(ZANDONFS_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# ThreadSanitizer: the concurrency of sessions and clones, checked at run time.
option(ZANDONFS_TSAN "Build everything with ThreadSanitizer" OFF)
if(ZANDONFS_TSAN)
  if(ZANDONFS_SANITIZE)
    message(FATAL_ERROR "ZANDONFS_TSAN and ZANDONFS_SANITIZE exclude each other")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# libFuzzer: the reply decoders under coverage-guided fuzzing (tests/fuzz).
# Everything is compiled with coverage and AddressSanitizer and
# UndefinedBehaviorSanitizer, so the generated coders guide the fuzzers; only
# the harnesses link the fuzzer itself.  The fuzz preset builds just those.
option(ZANDONFS_FUZZ "Build the libFuzzer harnesses of the reply decoders (clang)" OFF)
if(ZANDONFS_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR NOT CMAKE_C_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "ZANDONFS_FUZZ needs clang and clang++ (CMAKE_C_COMPILER, CMAKE_CXX_COMPILER)")
  endif()
  if(ZANDONFS_SANITIZE OR ZANDONFS_TSAN)
    message(FATAL_ERROR "ZANDONFS_FUZZ brings its own sanitizers")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
    -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
