# Small helpers so that each area of the code keeps its own CMakeLists.txt.

# tqv_area(<target> [SOURCES files...] [DEPS libs...])
# A static library of the core. Without SOURCES it takes every .cpp below
# the calling folder.
function(tqv_area name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(A_SOURCES)
    set(srcs ${A_SOURCES})
  else()
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_link_libraries(${name} PUBLIC tqv_base ${A_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE tqv_base ${A_DEPS})
  endif()
  set_property(GLOBAL APPEND PROPERTY TQV_CORE_AREAS ${name})
endfunction()

# The factor by which the tests' waits run longer in this build folder
# (TQV_WAIT_SCALE when it was configured, as make sanitize does; see
# tests/support/wait_scale.hpp): ctest's limit of a whole test grows with it.
set(TQV_WAIT_SCALE 1)
if("$ENV{TQV_WAIT_SCALE}" MATCHES "^[1-9][0-9]?$|^100$")
  set(TQV_WAIT_SCALE $ENV{TQV_WAIT_SCALE})
endif()

# Every test program runs through tests/support/own_home.sh: a home, XDG
# folders, runtime folder and (unreachable) session bus of its own, so that
# no test reaches the user's home, desktop session or keyring. The
# launcher is given to gtest_discover_tests as the target's emulator, the one
# prefix it knows on this CMake; tests added by hand name it in COMMAND.
set(TQV_TEST_LAUNCHER sh ${PROJECT_SOURCE_DIR}/tests/support/own_home.sh
    --gst-registry ${CMAKE_BINARY_DIR}/gstreamer-registry.bin)

# tqv_test(<target> SOURCES files... [DEPS libs...] [LABELS labels...] [TIMEOUT s]
#          [ENVIRONMENT_MODIFICATION changes...])
# A GoogleTest executable; its tests are listed for ctest when ctest runs.
function(tqv_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LABELS;ENVIRONMENT_MODIFICATION" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${TQV_TEST_LAUNCHER}")
  target_link_libraries(${name} PRIVATE tqv_base tqv_test_support GTest::gtest GTest::gmock GTest::gtest_main ${A_DEPS})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  math(EXPR A_TIMEOUT "${A_TIMEOUT} * ${TQV_WAIT_SCALE}")
  # Before LABELS: an empty LABELS value is dropped on the way to ctest and
  # would take the next property's name as its value.
  set(env)
  if(A_ENVIRONMENT_MODIFICATION)
    set(env ENVIRONMENT_MODIFICATION "${A_ENVIRONMENT_MODIFICATION}")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT ${A_TIMEOUT} ${env} LABELS "${A_LABELS}"
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
endfunction()

# Runs every sub-folder's CMakeLists.txt of the calling folder.
macro(tqv_add_subfolders)
  file(GLOB _tqv_children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _tqv_children)
  foreach(_c ${_tqv_children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${_c} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_c}/CMakeLists.txt)
      add_subdirectory(${_c})
    endif()
  endforeach()
endmacro()
