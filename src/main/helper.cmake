# morva-ssh-helper: one executable for any x86-64 Linux. The release build is
# fully static (static archives of zstd, lz4, zlib and libcrypto, -static, no
# dynamic loader), with linker warnings fatal so that a stray dependency on
# dlopen or NSS fails the build. Sanitized builds link dynamically.
add_executable(morva-ssh-helper ${CMAKE_CURRENT_SOURCE_DIR}/morva_ssh_helper.cpp)
set_target_properties(morva-ssh-helper PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
if(MORVA_SANITIZE OR MORVA_FUZZ)
  target_link_libraries(morva-ssh-helper PRIVATE morva_helper)
else()
  set(morva_static_archives "")
  foreach(lib zstd lz4 z crypto)
    find_library(morva_static_${lib} NAMES lib${lib}.a REQUIRED)
    list(APPEND morva_static_archives ${morva_static_${lib}})
  endforeach()
  target_link_libraries(morva-ssh-helper PRIVATE morva_helper ${morva_static_archives})
  target_link_options(morva-ssh-helper PRIVATE -static -Wl,--fatal-warnings)
endif()
