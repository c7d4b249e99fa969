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
