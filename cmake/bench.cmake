# Every bench/*_bench.cpp is a benchmark program of the release build. They are
# run by hand (scripts/bench.sh), never by the test command.
file(GLOB bench_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bench/*_bench.cpp)
foreach(src IN LISTS bench_sources)
  get_filename_component(stem ${src} NAME_WE)
  add_executable(${stem} ${src})
  target_include_directories(${stem} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/bench)
  target_link_libraries(${stem} PRIVATE ${MORVA_MODULES})
endforeach()

# The disk change benchmark presents a loop device as a disk with the tests'
# own fixture (a private mount namespace over sysfs), which reports through
# GoogleTest's failure macros.
if(TARGET disk_edit_bench)
  find_package(GTest REQUIRED)
  target_sources(disk_edit_bench PRIVATE
    ${CMAKE_SOURCE_DIR}/tests/support/presented_disks.cpp
    ${CMAKE_SOURCE_DIR}/tests/support/loop_device.cpp
    ${CMAKE_SOURCE_DIR}/tests/support/process.cpp)
  target_include_directories(disk_edit_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(disk_edit_bench PRIVATE GTest::gtest)
endif()
