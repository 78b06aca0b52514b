# One library per module folder: every .cpp that is not a test goes into the
# library; every name_test.cpp becomes its own test program registered with
# CTest under the module's label (unit unless the test sets otherwise).
#
#   winvm_module(NAME <name> [DEPS <targets...>])
#   winvm_test(NAME <test> SOURCES <files...> [DEPS <targets...>]
#              [LABELS <labels...>] [RESOURCE_LOCK <lock>] [TIMEOUT <s>])
#   RESOURCE_LOCK serialises the tests that name the same lock, within one
#   CTest run and across runs on this machine (flock on /tmp/winvm-<lock>.lock).
function(winvm_module)
  cmake_parse_arguments(M "" "NAME" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "_test\\.cpp$")
  if(srcs)
    add_library(${M_NAME} STATIC ${srcs})
    target_include_directories(${M_NAME} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${M_NAME} PUBLIC ${M_DEPS})
  else()
    add_library(${M_NAME} INTERFACE)
    target_include_directories(${M_NAME} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${M_NAME} INTERFACE ${M_DEPS})
  endif()
endfunction()

function(winvm_test)
  cmake_parse_arguments(T "" "NAME;RESOURCE_LOCK;TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  # A registered test without its source would quietly run nothing.
  foreach(src ${T_SOURCES})
    if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${src})
      message(FATAL_ERROR "test ${T_NAME}: ${src} does not exist")
    endif()
  endforeach()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_DEPS} test_support GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  if(T_RESOURCE_LOCK)
    # The lock also holds across test runs of other checkouts on this
    # machine: QEMU's user network and VNC bind fixed host ports.
    add_test(NAME ${T_NAME} COMMAND flock /tmp/winvm-${T_RESOURCE_LOCK}.lock $<TARGET_FILE:${T_NAME}>)
  else()
    add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  endif()
  set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "WINVM_SOURCE_DIR=${PROJECT_SOURCE_DIR};WINVM_BINARY_DIR=${PROJECT_BINARY_DIR}")
  if(T_RESOURCE_LOCK)
    set_tests_properties(${T_NAME} PROPERTIES RESOURCE_LOCK ${T_RESOURCE_LOCK})
  endif()
endfunction()
