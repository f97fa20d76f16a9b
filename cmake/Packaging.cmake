# Debian packages: "cpack -G DEB" in a build directory configured for the system prefix /usr
# (scripts/build-debs.sh makes one as Debian builds its packages, with the flags of
# dpkg-buildflags) makes one package per install component, split as Debian splits a library:
#
#   libnivexcommon1, libvekutil1, libvekhttp1   the run-time library of each SONAME
#   libnivexcommon-dev                          headers, .so links, pkg-config files, CMake package
#   nivexctl                                    the tool, with its manual page and bash completion
#
# Every dependency of a library or of the tool comes from dpkg-shlibdeps, those among our own
# packages included: each library package carries a symbols file (dpkg-gensymbols, from the
# build, against the record in abi/) naming the version that introduced each symbol, so a
# program depends on "libvekutil1 (>= VERSION)" for the symbols it uses, and the next version of
# a package (or the next SONAME beside it) installs without removing what was built against
# this one. Only the -dev package names exact versions, as its headers belong to one build.
# The library packages and the -dev package are "Multi-Arch: same" (the libraries and .pc files
# lie in the multiarch directory, /usr/lib/<triplet>, that GNUInstallDirs chooses for the prefix
# /usr), and ldconfig runs through the trigger alone. The packages carry no run paths and no
# ".comment" sections (cmake/Install.cmake removes them for the prefix /usr).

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
set(CPACK_DEBIAN_PACKAGE_SOURCE nivexcommon)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${NIVEX_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# Checks the build before packaging and finishes the packages afterwards (cmake/debian/*.cmake).
set(CPACK_NIVEX_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/debian/check-build.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/debian/finish-packages.cmake)
set(CPACK_NIVEX_MULTIARCH_SAME "")

# The symbols file of each library package, written by every build from the library it made:
# dpkg-gensymbols keeps the version of each symbol that abi/<package>.symbols records, and
# gives a new one the current version. Beside it, a link to the library: dpkg-shlibdeps finds
# the sibling libraries there (they are not installed yet) and, in the DEBIAN directory above,
# their symbols file. The target abi-baseline copies the files back to abi/.
find_program(NIVEX_DPKG_GENSYMBOLS dpkg-gensymbols)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "")
set(_symbolsFiles "")
foreach(_lib nivexCommon vekUtil vekHttp)
  set(_package ${NIVEX_RUNTIME_COMPONENT_${_lib}})
  set(_root ${PROJECT_BINARY_DIR}/debian/${_package})
  set(NIVEX_DEB_SYMBOLS_${_lib} ${_root}/DEBIAN/symbols)
  list(APPEND CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${_root}/lib)
  if(NIVEX_DPKG_GENSYMBOLS)
    set(_record ${PROJECT_SOURCE_DIR}/abi/${_package}.symbols)
    set(_basis "")
    if(EXISTS ${_record})
      set(_basis -I${_record})
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_record})
    else()
      set(_record "")
    endif()
    add_custom_command(OUTPUT ${_root}/DEBIAN/symbols
      COMMAND ${CMAKE_COMMAND} -E make_directory ${_root}/DEBIAN ${_root}/lib
      COMMAND ${CMAKE_COMMAND} -E create_symlink $<TARGET_FILE:${_lib}>
        ${_root}/lib/$<TARGET_SONAME_FILE_NAME:${_lib}>
      COMMAND ${NIVEX_DPKG_GENSYMBOLS} -q -c0 -p${_package} -v${PROJECT_VERSION}
        -e$<TARGET_FILE:${_lib}> ${_basis} -O${_root}/DEBIAN/symbols
      DEPENDS ${_lib} ${_record}
      COMMENT "Writing the symbols file of ${_package}"
      VERBATIM)
    list(APPEND _symbolsFiles ${_root}/DEBIAN/symbols)
  endif()
endforeach()
if(_symbolsFiles)
  add_custom_target(nivex-deb-symbols ALL DEPENDS ${_symbolsFiles})
endif()

# nivex_deb_component(<component> <package> <section> <summary> <description>
#                     [SHARED_LIBRARY <library target>] [MULTIARCH_SAME] [DEPENDS <text>])
# The description's lines stay within 80 columns. A shared library's package asks for ldconfig
# through a trigger, as Debian wants it, and carries the library's symbols file.
function(nivex_deb_component component package section summary description)
  cmake_parse_arguments(PARSE_ARGV 5 ARG "MULTIARCH_SAME" "SHARED_LIBRARY;DEPENDS" "")
  string(TOUPPER ${component} upper)
  if(ARG_SHARED_LIBRARY)
    set(extra ${PROJECT_SOURCE_DIR}/cmake/debian/triggers)
    if(NIVEX_DPKG_GENSYMBOLS)
      list(APPEND extra ${NIVEX_DEB_SYMBOLS_${ARG_SHARED_LIBRARY}})
    endif()
    set(CPACK_DEBIAN_${upper}_PACKAGE_CONTROL_EXTRA ${extra} PARENT_SCOPE)
  endif()
  if(ARG_MULTIARCH_SAME)
    set(CPACK_NIVEX_MULTIARCH_SAME ${CPACK_NIVEX_MULTIARCH_SAME} ${package} PARENT_SCOPE)
  endif()
  if(ARG_DEPENDS)
    set(CPACK_DEBIAN_${upper}_PACKAGE_DEPENDS "${ARG_DEPENDS}" PARENT_SCOPE)
  endif()
  set(CPACK_DEBIAN_${upper}_PACKAGE_NAME ${package} PARENT_SCOPE)
  set(CPACK_DEBIAN_${upper}_PACKAGE_SECTION ${section} PARENT_SCOPE)
  set(CPACK_DEBIAN_${upper}_FILE_NAME DEB-DEFAULT PARENT_SCOPE)
  set(CPACK_COMPONENT_${upper}_DESCRIPTION "${summary}\n${description}" PARENT_SCOPE)
  # Every package carries the copyright and the changelog in its own doc directory.
  set(docdir ${CMAKE_INSTALL_DATADIR}/doc/${package})
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright DESTINATION ${docdir}
    COMPONENT ${component})
  if(NIVEX_PERL)
    install(FILES ${PROJECT_BINARY_DIR}/debian/changelog.gz DESTINATION ${docdir}
      COMPONENT ${component})
  endif()
  # What lintian reports and the package overrides, each with its reason (docs/build.md lists
  # them); only where the packages install, under /usr.
  set(overrides ${PROJECT_SOURCE_DIR}/cmake/debian/${package}.lintian-overrides)
  if(EXISTS ${overrides} AND CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    install(FILES ${overrides} DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
      RENAME ${package} COMPONENT ${component})
  endif()
endfunction()

# The changelog as Debian wants it, made from NEWS.md (each version dated by its heading, so
# the file is the same on every architecture and in every build) and compressed without a time
# stamp.
find_program(NIVEX_PERL perl)
if(NIVEX_PERL)
  file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/debian)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/debian/changelog.gz
    COMMAND sh -c "'${NIVEX_PERL}' '${PROJECT_SOURCE_DIR}/cmake/debian/news-to-changelog.pl' '${PROJECT_SOURCE_DIR}/NEWS.md' nivexcommon '${PROJECT_VERSION}' '${NIVEX_DEB_MAINTAINER}' > '${PROJECT_BINARY_DIR}/debian/changelog' && gzip -9n < '${PROJECT_BINARY_DIR}/debian/changelog' > '${PROJECT_BINARY_DIR}/debian/changelog.gz'"
    DEPENDS ${PROJECT_SOURCE_DIR}/NEWS.md ${PROJECT_SOURCE_DIR}/cmake/debian/news-to-changelog.pl
    VERBATIM)
  add_custom_target(nivex-deb-changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog.gz)
endif()

set(_runtimeText "This package holds the run-time library; programs built against it need it.")
nivex_deb_component(${NIVEX_RUNTIME_COMPONENT_vekUtil} ${NIVEX_RUNTIME_COMPONENT_vekUtil} libs
  "utility library of the host security agent"
  "libvekUtil: the logger, locks, threads, files, strings, digests and AES\n(through OpenSSL), system and process facts and the clock of the host\nsecurity agent.\n${_runtimeText}"
  SHARED_LIBRARY vekUtil MULTIARCH_SAME)
nivex_deb_component(${NIVEX_RUNTIME_COMPONENT_vekHttp} ${NIVEX_RUNTIME_COMPONENT_vekHttp} libs
  "HTTP transfer engine of the host security agent"
  "libvekHttp: the transfer engine of the host security agent on libcurl:\nbuffers, uploads, streamed, ranged, resumable and speed-limited downloads.\n${_runtimeText}"
  SHARED_LIBRARY vekHttp MULTIARCH_SAME)
nivex_deb_component(${NIVEX_RUNTIME_COMPONENT_nivexCommon} ${NIVEX_RUNTIME_COMPONENT_nivexCommon} libs
  "shared services of the host security agent"
  "libnivexCommon: installation paths, the host identity, the server domain\nlists and domaincfg.ini, every HTTP transfer with server failover and MD5\nverification, and the resource monitor of the host security agent.\n${_runtimeText}"
  SHARED_LIBRARY nivexCommon MULTIARCH_SAME)
set(_exact "")
foreach(_lib nivexCommon vekUtil vekHttp)
  list(APPEND _exact "${NIVEX_RUNTIME_COMPONENT_${_lib}} (= ${PROJECT_VERSION})")
endforeach()
list(JOIN _exact ", " _exact)
nivex_deb_component(dev libnivexcommon-dev libdevel
  "shared services of the host security agent - development files"
  "The headers of libnivexCommon and of its platform libraries libvekUtil and\nlibvekHttp, their .so links, pkg-config files (nivexCommon, vekHttp,\nvekUtil) and the CMake package (find_package(nivexCommon), target\nnivexCommon::nivexCommon)."
  MULTIARCH_SAME DEPENDS "${_exact}")
set(_components ${NIVEX_RUNTIME_COMPONENT_nivexCommon} ${NIVEX_RUNTIME_COMPONENT_vekUtil}
  ${NIVEX_RUNTIME_COMPONENT_vekHttp} dev)
if(NIVEX_BUILD_TOOLS)
  nivex_deb_component(nivexctl nivexctl admin
    "command-line tool of the host security agent's common library"
    "nivexctl downloads over the agent's server list with failover and MD5\nverification, shows the server domain configuration, the host identity and\nkernel stacks, and runs the resource monitor; with exit statuses by kind of\nfailure and JSON output for scripts.")
  list(APPEND _components nivexctl)
endif()
set(CPACK_COMPONENTS_ALL ${_components})

include(CPack)
