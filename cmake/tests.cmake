# Every tests/<folder>/*_test.cpp becomes one GoogleTest executable linked with the
# test support library and every module. A test file names its ctest labels on a
# line of its own:   // labels: unit root slow
# (unit, root, e2e, gui, slow). Without such a line the label is unit.
# Labels also give the order of a first run: e2e, slow, root and gui tests
# start before the others.
# Tests that change machine-wide state (swap, say) name it on a line such as
#   // resource_lock: swap
# and ctest never runs two tests holding the same name at once. A line such as
#   // environment: ASAN_OPTIONS=detect_leaks=0
# sets a variable for the file's tests (over what the test command exports).
find_package(GTest REQUIRED)
include(GoogleTest)

file(GLOB support_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/support/*.cpp)
add_library(morva_test_support STATIC ${support_sources})
target_include_directories(morva_test_support PUBLIC ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(morva_test_support PUBLIC ${MORVA_MODULES} GTest::gtest GTest::gmock Threads::Threads)
target_compile_definitions(morva_test_support PUBLIC
  MORVA_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
  MORVA_BINARY_DIR="${CMAKE_BINARY_DIR}")

# The sanitized test programs bound their own memory (support/sanitizer/).
if(MORVA_SANITIZE)
  add_library(morva_test_memory_bound OBJECT ${CMAKE_SOURCE_DIR}/tests/support/sanitizer/memory_bound.cpp)
  target_include_directories(morva_test_memory_bound PRIVATE ${CMAKE_SOURCE_DIR}/tests)
endif()

file(GLOB_RECURSE test_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/*_test.cpp)
foreach(src IN LISTS test_sources)
  get_filename_component(stem ${src} NAME_WE)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/tests ${src})
  get_filename_component(rel_dir ${rel} DIRECTORY)
  string(REPLACE "/" "_" prefix "${rel_dir}")
  set(target test_${prefix}_${stem})
  add_executable(${target} ${src})
  target_link_libraries(${target} PRIVATE morva_test_support GTest::gtest_main)
  if(TARGET morva_test_memory_bound)
    target_link_libraries(${target} PRIVATE morva_test_memory_bound)
  endif()
  # A test file is compiled for a quick build (about half the time of -O2);
  # what it tests, the modules and the support library, keeps the build's own
  # optimisation.
  target_compile_options(${target} PRIVATE -Og)
  file(STRINGS ${src} label_line REGEX "^// labels:" LIMIT_COUNT 1)
  if(label_line)
    string(REGEX REPLACE "^// labels:[ ]*" "" labels "${label_line}")
    string(REPLACE " " ";" labels "${labels}")
  else()
    set(labels unit)
  endif()
  # Without the timings of an earlier run (a fresh build folder) ctest starts
  # the tests in order of cost: the long kinds first, so none of them is left
  # to run alone at the end.
  set(cost 0)
  foreach(kind_cost IN ITEMS e2e:30 slow:20 root:10 gui:5)
    string(REPLACE ":" ";" kind_cost "${kind_cost}")
    list(GET kind_cost 0 kind)
    list(GET kind_cost 1 kind_value)
    if(kind IN_LIST labels AND kind_value GREATER cost)
      set(cost ${kind_value})
    endif()
  endforeach()
  set(extra_properties "LABELS \"${labels}\" COST ${cost}")
  file(STRINGS ${src} lock_line REGEX "^// resource_lock:" LIMIT_COUNT 1)
  if(lock_line)
    string(REGEX REPLACE "^// resource_lock:[ ]*" "" locks "${lock_line}")
    string(REPLACE " " ";" locks "${locks}")
    string(APPEND extra_properties " RESOURCE_LOCK \"${locks}\"")
  endif()
  file(STRINGS ${src} env_line REGEX "^// environment:" LIMIT_COUNT 1)
  if(env_line)
    string(REGEX REPLACE "^// environment:[ ]*" "" test_env "${env_line}")
    string(APPEND extra_properties " ENVIRONMENT \"${test_env}\"")
  endif()
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    TEST_LIST ${target}_TESTS
    PROPERTIES TIMEOUT 900)
  # Discovery passes its properties on as a flat list, which would split a
  # list value (two labels, say); these are set by a file read after it.
  set(properties_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_properties.cmake)
  file(WRITE ${properties_file}
    "foreach(t IN LISTS ${target}_TESTS)\n  set_tests_properties(\"\${t}\" PROPERTIES ${extra_properties})\nendforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${properties_file})
endforeach()

# morva-fake-helper: the scriptable stand-in for the helper (see
# tests/support/fake_helper_script.hpp), an ordinary executable beside the real one.
add_executable(morva-fake-helper ${CMAKE_SOURCE_DIR}/tests/support/fake_helper/morva_fake_helper.cpp)
target_include_directories(morva-fake-helper PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(morva-fake-helper PRIVATE morva_helper)
set_target_properties(morva-fake-helper PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
add_dependencies(morva_test_support morva-fake-helper)
