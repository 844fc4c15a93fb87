# velmo_test_dir([LIBS <extra libraries>] [DEPENDS <targets the tests run>] [RESOURCE_LOCK <name>])
# Builds every *.cpp of the calling tests/<subsystem>/ folder into test_<subsystem> and registers
# each test case with ctest. Tests find built programs through VELMO_BUILD_DIR. Tests sharing a
# RESOURCE_LOCK never run at the same time.
function(velmo_test_dir)
  cmake_parse_arguments(T "" "RESOURCE_LOCK" "LIBS;DEPENDS" ${ARGN})
  get_filename_component(sub ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT srcs)
    return()  # a folder whose tests are still being written
  endif()
  set(target test_${sub})
  add_executable(${target} ${srcs})
  target_link_libraries(${target} PRIVATE velmo_core ${T_LIBS} GTest::gmock GTest::gtest_main)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(${target} PRIVATE
    VELMO_BUILD_DIR="${CMAKE_BINARY_DIR}" VELMO_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  velmo_warnings(${target})
  if(T_DEPENDS)
    add_dependencies(${target} ${T_DEPENDS})
  endif()
  set(props LABELS ${sub} TIMEOUT 300)
  if(T_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK ${T_RESOURCE_LOCK})
  endif()
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30 PROPERTIES ${props})
endfunction()
