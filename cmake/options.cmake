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
