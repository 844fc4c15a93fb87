# The operator's values of a release build. A package that strangers install must carry the
# operator's own backend, helpers and tunnel data: never an HTTP API base, and never the
# development helper with its loopback configuration, which the build would otherwise fall back to.
# Used at configure time of a release build (cmake/Settings.cmake) and, before anything is
# configured, on the operator file itself (cmake/CheckOperatorFile.cmake, run by scripts/package).

set(VELMO_OPERATOR_VALUES
  VELMO_API_BASE VELMO_ROUTE_HOST VELMO_ROUTE_SERVER VELMO_ROUTE2_SERVER VELMO_CHECK_URL
  VELMO_PROBE_URL VELMO_BROWSER_HOME VELMO_BROWSER_SEARCH VELMO_DOWNLOAD_PAGE
  VELMO_WEBSITE_DOMAIN VELMO_PACKAGE_CONTACT)
set(VELMO_OPERATOR_FILES
  VELMO_PSIPHON_PAYLOAD VELMO_NODE_PAYLOAD VELMO_PSIPHON_CONFIG VELMO_PSIPHON_SERVER_LIST
  VELMO_ROUTE_SERVER_LIST)

# velmo_operator_problem(<out>): the first thing wrong with the operator values visible here, as
# a message that starts with the value's name; empty when there is none.
function(velmo_operator_problem out)
  set(${out} "" PARENT_SCOPE)
  foreach(name IN LISTS VELMO_OPERATOR_VALUES VELMO_OPERATOR_FILES)
    if("${${name}}" STREQUAL "")
      set(${out} "${name} is missing: the operator file must set it for a release build" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  if(NOT VELMO_API_BASE MATCHES "^[Hh][Tt][Tt][Pp][Ss]://[^/]+")
    set(${out} "VELMO_API_BASE must be an https:// address, not \"${VELMO_API_BASE}\"" PARENT_SCOPE)
    return()
  endif()
  foreach(name IN LISTS VELMO_OPERATOR_FILES)
    set(path "${${name}}")
    if(NOT IS_ABSOLUTE "${path}")
      set(${out} "${name} must be an absolute path, not \"${path}\"" PARENT_SCOPE)
      return()
    endif()
    if(NOT EXISTS "${path}" OR IS_DIRECTORY "${path}")
      set(${out} "${name} names a missing file: ${path}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  # The generated development configuration and server lists carry this mark.
  foreach(name VELMO_PSIPHON_CONFIG VELMO_PSIPHON_SERVER_LIST VELMO_ROUTE_SERVER_LIST)
    file(STRINGS "${${name}}" marked REGEX "DEVELOPMENT-ONLY" LIMIT_COUNT 1)
    string(HEX "DEVELOPMENT-ONLY" hexMark)
    file(STRINGS "${${name}}" hexMarked REGEX "${hexMark}" LIMIT_COUNT 1)
    if(marked OR hexMarked)
      set(${out} "${name} is development data (marked DEVELOPMENT-ONLY): ${${name}}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
endfunction()
