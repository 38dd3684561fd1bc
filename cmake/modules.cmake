# One library per source folder. The list of modules that exist is kept in
# MORVA_MODULES so tests and fuzzers can link whatever is there.
#
# The modules are static archives, except in the sanitized test build, where
# they are shared libraries: some two hundred test programs link nearly every
# module, and as static programs they take about 14 GB and most of the link
# time of a build. The shipped programs always link the static archives.
set(MORVA_MODULES "" CACHE INTERNAL "")
if(MORVA_SANITIZE AND NOT MORVA_FUZZ)
  set(morva_module_kind SHARED)
else()
  set(morva_module_kind STATIC)
endif()

function(morva_add_module name folder)
  cmake_parse_arguments(M "" "" "DEPS;LIBS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/${folder}/*.cpp ${CMAKE_SOURCE_DIR}/${folder}/*.c)
  if(NOT sources)
    return()
  endif()
  set(target morva_${name})
  add_library(${target} ${morva_module_kind} ${sources})
  if(morva_module_kind STREQUAL "SHARED")
    set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  endif()
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  foreach(dep IN LISTS M_DEPS)
    if(TARGET morva_${dep})
      target_link_libraries(${target} PUBLIC morva_${dep})
    endif()
  endforeach()
  if(M_LIBS)
    target_link_libraries(${target} PUBLIC ${M_LIBS})
  endif()
  # A module may add its own settings (extra libraries, generated sources).
  if(EXISTS ${CMAKE_SOURCE_DIR}/${folder}/module.cmake)
    include(${CMAKE_SOURCE_DIR}/${folder}/module.cmake)
  endif()
  set(MORVA_MODULES ${MORVA_MODULES} ${target} CACHE INTERNAL "")
endfunction()
