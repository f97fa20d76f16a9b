# Deployment settings of the library. Each is a cache variable, so a deployment sets its own
# values at configure time (cmake -DNIVEX_CDN_HOST=... ). The defaults are placeholders under the
# reserved ".invalid" top-level domain, so that a test machine never reaches a real host.
# Lists are CMake lists (separated by ";").

set(NIVEX_DEFAULT_TCP_HOSTS
  "jsrv1.nivex.invalid;jsrv2.nivex.invalid;jsrv3.nivex.invalid;jsrv4.nivex.invalid;jsrv5.nivex.invalid"
  CACHE STRING "The five default TCP server domains (jsrv service), in the order they are tried")
set(NIVEX_CDN_HOST "update.cdn.nivex.invalid"
  CACHE STRING "The CDN host; first entry of the default HTTP server domains. Must contain NIVEX_CDN_MARKER")
set(NIVEX_DEFAULT_UPDATE_HOSTS
  "update1.nivex.invalid;update2.nivex.invalid;update3.nivex.invalid;update4.nivex.invalid;update5.nivex.invalid"
  CACHE STRING "The five default HTTP server domains of the update service, tried after the CDN host")
set(NIVEX_CDN_MARKER "cdn.nivex.invalid"
  CACHE STRING "Text that marks a server domain as a CDN host; POST requests skip such domains")
set(NIVEX_REDIRECT_INFO_HOST "redirect.nivex.invalid"
  CACHE STRING "Host of the redirect-info query (/file_policy/file)")
set(NIVEX_IDENTITY_KEY "0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B"
  CACHE STRING "Identity key of the host identity file: 8-4-4-4-8 upper-case hex digits joined by '-'")
mark_as_advanced(NIVEX_IDENTITY_KEY)
set(NIVEX_IDENTITY_READ_GROUP ""
  CACHE STRING "Group that may read the host identity file (written 0640 with it); empty: 0600, its owner alone")

list(LENGTH NIVEX_DEFAULT_TCP_HOSTS _nivexTcpCount)
list(LENGTH NIVEX_DEFAULT_UPDATE_HOSTS _nivexUpdateCount)
if(NOT _nivexTcpCount EQUAL 5 OR NOT _nivexUpdateCount EQUAL 5)
  message(FATAL_ERROR "NIVEX_DEFAULT_TCP_HOSTS and NIVEX_DEFAULT_UPDATE_HOSTS must hold five hosts each")
endif()
if(NOT NIVEX_CDN_MARKER STREQUAL "")
  string(FIND "${NIVEX_CDN_HOST}" "${NIVEX_CDN_MARKER}" _nivexMarkerPos)
  if(_nivexMarkerPos EQUAL -1)
    message(FATAL_ERROR "NIVEX_CDN_HOST (${NIVEX_CDN_HOST}) must contain NIVEX_CDN_MARKER (${NIVEX_CDN_MARKER})")
  endif()
endif()
if(NOT NIVEX_IDENTITY_KEY MATCHES "^[0-9A-F][0-9A-F][0-9A-F][0-9A-F][0-9A-F][0-9A-F][0-9A-F][0-9A-F]-[0-9A-F][0-9A-F][0-9A-F][0-9A-F]-[0-9A-F][0-9A-F][0-9A-F][0-9A-F]-[0-9A-F][0-9A-F][0-9A-F][0-9A-F]-[0-9A-F][0-9A-F][0-9A-F][0-9A-F][0-9A-F][0-9A-F][0-9A-F][0-9A-F]$")
  message(FATAL_ERROR "NIVEX_IDENTITY_KEY must be 8-4-4-4-8 upper-case hexadecimal digits joined by '-'")
endif()

# A group name as the system's tools accept it; it is looked up when the file is written.
if(NOT NIVEX_IDENTITY_READ_GROUP STREQUAL "" AND
   NOT NIVEX_IDENTITY_READ_GROUP MATCHES "^[A-Za-z_][A-Za-z0-9_.-]*[$]?$")
  message(FATAL_ERROR "NIVEX_IDENTITY_READ_GROUP must be empty or a group name")
endif()

if(NIVEX_IDENTITY_KEY STREQUAL "0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B")
  message(STATUS "NIVEX_IDENTITY_KEY is the placeholder key: fine for tests, never for a deployment")
endif()

function(_nivex_cxx_list out)
  set(items "")
  foreach(host IN LISTS ARGN)
    string(APPEND items "\"${host}\", ")
  endforeach()
  set(${out} "${items}" PARENT_SCOPE)
endfunction()
_nivex_cxx_list(NIVEX_DEFAULT_TCP_HOSTS_CXX ${NIVEX_DEFAULT_TCP_HOSTS})
_nivex_cxx_list(NIVEX_DEFAULT_HTTP_HOSTS_CXX ${NIVEX_CDN_HOST} ${NIVEX_DEFAULT_UPDATE_HOSTS})

configure_file(${CMAKE_CURRENT_LIST_DIR}/DeploymentSettings.h.in
  ${CMAKE_BINARY_DIR}/generated/nivex/DeploymentSettings.h @ONLY)
