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

# The remote source and SSH job benchmarks run the test fixtures (loop devices presented to
# the helper, a loopback sshd, the fault relay), so it builds those support
# files into itself.
foreach(remote_bench IN ITEMS remote_source_bench ssh_jobs_bench ssh_page_transfer_bench)
if(TARGET ${remote_bench})
  find_package(GTest REQUIRED)
  target_sources(${remote_bench} PRIVATE
    ${CMAKE_SOURCE_DIR}/tests/support/helper_client.cpp
    ${CMAKE_SOURCE_DIR}/tests/support/helper_child_channel.cpp
    ${CMAKE_SOURCE_DIR}/tests/support/helper_disk_fixture.cpp
    ${CMAKE_SOURCE_DIR}/tests/support/loop_device.cpp
    ${CMAKE_SOURCE_DIR}/tests/support/process.cpp
    ${CMAKE_SOURCE_DIR}/tests/support/sshd_server.cpp
    ${CMAKE_SOURCE_DIR}/tests/support/tcp_relay.cpp
    ${CMAKE_SOURCE_DIR}/tests/support/temp_dir.cpp)
  target_include_directories(${remote_bench} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${remote_bench} PRIVATE GTest::gtest Threads::Threads)
  target_compile_definitions(${remote_bench} PRIVATE MORVA_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                                                         MORVA_BINARY_DIR="${CMAKE_BINARY_DIR}")
endif()
endforeach()

# The SSH job benchmark's disk job writes a local loop device presented as a
# disk under a sysfs root of its own.
if(TARGET ssh_jobs_bench)
  target_sources(ssh_jobs_bench PRIVATE
    ${CMAKE_SOURCE_DIR}/tests/support/presented_disks.cpp
    ${CMAKE_SOURCE_DIR}/tests/support/presented_destination.cpp)
endif()
