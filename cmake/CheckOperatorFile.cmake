# cmake -DVELMO_OPERATOR_FILE=<file> -P cmake/CheckOperatorFile.cmake
# Checks an operator file on its own, before a release build is configured, so that a value the
# file forgot is reported instead of being filled in with a development default.
if(NOT VELMO_OPERATOR_FILE)
  message(FATAL_ERROR "usage: cmake -DVELMO_OPERATOR_FILE=<file> -P ${CMAKE_CURRENT_LIST_FILE}")
endif()
if(NOT EXISTS "${VELMO_OPERATOR_FILE}" OR IS_DIRECTORY "${VELMO_OPERATOR_FILE}")
  message(FATAL_ERROR "operator file not found: ${VELMO_OPERATOR_FILE}")
endif()
include(${CMAKE_CURRENT_LIST_DIR}/OperatorValues.cmake)
foreach(name IN LISTS VELMO_OPERATOR_VALUES VELMO_OPERATOR_FILES)
  unset(${name})
  unset(${name} CACHE)
endforeach()
include("${VELMO_OPERATOR_FILE}")
velmo_operator_problem(problem)
if(problem)
  message(FATAL_ERROR "${problem}")
endif()
