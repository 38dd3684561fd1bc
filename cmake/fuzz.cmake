# Every tests/fuzz/*_fuzz.cpp is a libFuzzer target linked with every module.
# The test command runs each for a bounded number of runs.
file(GLOB fuzz_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/fuzz/*_fuzz.cpp)
add_custom_target(morva_fuzzers)
foreach(src IN LISTS fuzz_sources)
  get_filename_component(stem ${src} NAME_WE)
  add_executable(${stem} ${src})
  target_include_directories(${stem} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${stem} PRIVATE ${MORVA_MODULES})
  target_link_options(${stem} PRIVATE -fsanitize=fuzzer)
  add_dependencies(morva_fuzzers ${stem})
endforeach()
