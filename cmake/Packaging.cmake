# Debian packages: "cpack -G DEB" in a build directory makes one package per install component,
# split as Debian splits a library:
#
#   libnivexcommon1, libvekutil1, libvekhttp1   the run-time library of each SONAME
#   libnivexcommon-dev                          headers, .so links, pkg-config files, CMake package
#   nivexctl                                    the tool, with its manual page and bash completion
#
# Their dependencies on Debian's run-time packages (libc6, libstdc++6, libcurl4, libssl3,
# libjsoncpp25, ...) come from dpkg-shlibdeps; those among themselves are exact versions, as
# they are built together. The run-time packages carry a shlibs file, so that packages built
# against them depend on them in turn. The packages install under /usr, without run paths
# (cmake/Install.cmake drops them for that prefix).

set(NIVEX_DEB_MAINTAINER "nivexCommon maintainers <nivexcommon@nivex.invalid>" CACHE STRING
  "Maintainer field of the Debian packages")

set(CPACK_PACKAGE_NAME nivexcommon)
set(CPACK_PACKAGE_VENDOR "nivexCommon")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${NIVEX_DEB_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${NIVEX_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
# dpkg-shlibdeps looks for the sibling libraries (not installed yet) in the build tree.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "")
foreach(_lib nivexCommon vekUtil vekHttp)
  get_target_property(_dir ${_lib} BINARY_DIR)
  list(APPEND CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${_dir})
endforeach()
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

# nivex_deb_component(<component> <package> <section> <summary> <description>
#                     [SHARED_LIBRARY] [DEPENDS <component>...])
# The description's lines stay within 80 columns; a shared library's package asks for ldconfig
# through a trigger, as Debian wants it.
function(nivex_deb_component component package section summary description)
  cmake_parse_arguments(PARSE_ARGV 5 ARG "SHARED_LIBRARY" "" "DEPENDS")
  string(TOUPPER ${component} upper)
  if(ARG_SHARED_LIBRARY)
    set(CPACK_DEBIAN_${upper}_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/triggers
      PARENT_SCOPE)
  endif()
  set(CPACK_DEBIAN_${upper}_PACKAGE_NAME ${package} PARENT_SCOPE)
  set(CPACK_DEBIAN_${upper}_PACKAGE_SECTION ${section} PARENT_SCOPE)
  set(CPACK_DEBIAN_${upper}_FILE_NAME DEB-DEFAULT PARENT_SCOPE)
  set(CPACK_COMPONENT_${upper}_DESCRIPTION "${summary}\n${description}" PARENT_SCOPE)
  set(CPACK_COMPONENT_${upper}_DEPENDS ${ARG_DEPENDS} PARENT_SCOPE)
  # Every package carries the copyright and the changelog in its own doc directory.
  set(docdir ${CMAKE_INSTALL_DATADIR}/doc/${package})
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright DESTINATION ${docdir}
    COMPONENT ${component})
  install(FILES ${PROJECT_BINARY_DIR}/debian/changelog.gz DESTINATION ${docdir}
    COMPONENT ${component})
endfunction()

# The changelog as Debian wants it: compressed, dated by the build (SOURCE_DATE_EPOCH when set,
# for a reproducible build).
string(TIMESTAMP NIVEX_DEB_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in ${PROJECT_BINARY_DIR}/debian/changelog @ONLY)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/debian/changelog.gz
  COMMAND sh -c "gzip -9n < '${PROJECT_BINARY_DIR}/debian/changelog' > '${PROJECT_BINARY_DIR}/debian/changelog.gz'"
  DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog
  VERBATIM)
add_custom_target(nivex-deb-changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog.gz)

set(_runtimeText "This package holds the run-time library; programs built against it need it.")
nivex_deb_component(${NIVEX_RUNTIME_COMPONENT_vekUtil} ${NIVEX_RUNTIME_COMPONENT_vekUtil} libs
  "utility library of the host security agent"
  "libvekUtil: the logger, locks, threads, files, strings, digests and AES\n(through OpenSSL), system and process facts and the clock of the host\nsecurity agent.\n${_runtimeText}"
  SHARED_LIBRARY)
nivex_deb_component(${NIVEX_RUNTIME_COMPONENT_vekHttp} ${NIVEX_RUNTIME_COMPONENT_vekHttp} libs
  "HTTP transfer engine of the host security agent"
  "libvekHttp: the transfer engine of the host security agent on libcurl:\nbuffers, uploads, streamed, ranged, resumable and speed-limited downloads.\n${_runtimeText}"
  SHARED_LIBRARY DEPENDS ${NIVEX_RUNTIME_COMPONENT_vekUtil})
nivex_deb_component(${NIVEX_RUNTIME_COMPONENT_nivexCommon} ${NIVEX_RUNTIME_COMPONENT_nivexCommon} libs
  "shared services of the host security agent"
  "libnivexCommon: installation paths, the host identity, the server domain\nlists and domaincfg.ini, every HTTP transfer with server failover and MD5\nverification, and the resource monitor of the host security agent.\n${_runtimeText}"
  SHARED_LIBRARY DEPENDS ${NIVEX_RUNTIME_COMPONENT_vekUtil} ${NIVEX_RUNTIME_COMPONENT_vekHttp})
nivex_deb_component(dev libnivexcommon-dev libdevel
  "shared services of the host security agent - development files"
  "The headers of libnivexCommon and of its platform libraries libvekUtil and\nlibvekHttp, their .so links, pkg-config files (nivexCommon, vekHttp,\nvekUtil) and the CMake package (find_package(nivexCommon), target\nnivexCommon::nivexCommon)."
  DEPENDS ${NIVEX_RUNTIME_COMPONENT_nivexCommon} ${NIVEX_RUNTIME_COMPONENT_vekUtil}
    ${NIVEX_RUNTIME_COMPONENT_vekHttp})
set(_components ${NIVEX_RUNTIME_COMPONENT_nivexCommon} ${NIVEX_RUNTIME_COMPONENT_vekUtil}
  ${NIVEX_RUNTIME_COMPONENT_vekHttp} dev)
if(NIVEX_BUILD_TOOLS)
  nivex_deb_component(nivexctl nivexctl admin
    "command-line tool of the host security agent's common library"
    "nivexctl downloads over the agent's server list with failover and MD5\nverification, shows the server domain configuration, the host identity and\nkernel stacks, and runs the resource monitor; with exit statuses by kind of\nfailure and JSON output for scripts."
    DEPENDS ${NIVEX_RUNTIME_COMPONENT_nivexCommon})
  list(APPEND _components nivexctl)
endif()
set(CPACK_COMPONENTS_ALL ${_components})

include(CPack)
