# Installation: libraries with their SONAME links, the exported headers (and the platform
# headers they include), one pkg-config file per library and a CMake package giving
# nivexCommon::nivexCommon.
#
# Every file belongs to an install component, one per Debian package (cmake/Packaging.cmake):
# the run-time library of each SONAME, the development files, and the tool (whose rules live in
# tools/nivexctl). "cmake --install" without --component installs all of them.
include(CMakePackageConfigHelpers)

set(NIVEX_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/nivexCommon)
set(NIVEX_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/nivexCommon)
set(NIVEX_DEV_COMPONENT dev)

# Each installed library finds its siblings next to itself (libnivexCommon needs libvekHttp and
# libvekUtil), whatever the prefix: a program's own run path does not reach its libraries' needs.
set_target_properties(nivexCommon vekUtil vekHttp PROPERTIES INSTALL_RPATH "$ORIGIN")

# nivex_finish_system_install(<target> <component> <destination>): when the prefix is /usr (the
# Debian packages), the installed copy of target loses its run path, since the dynamic linker
# finds the system's libraries by itself and a run path there is against Debian policy, and
# the compiler's ".comment" and ".note" sections, which Debian strips as well.
function(nivex_finish_system_install target component destination)
  # CPack installs with the prefix inside its staging directory, so the prefix is recognised
  # by its end; DESTDIR, where set, comes in front of it.
  install(CODE "
    if(CMAKE_INSTALL_PREFIX MATCHES \"(^|/)usr$\")
      set(_file \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destination}/$<TARGET_FILE_NAME:${target}>\")
      file(RPATH_REMOVE FILE \"\${_file}\")
      execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment --remove-section=.note
        \"\${_file}\" RESULT_VARIABLE _status)
      if(NOT _status EQUAL 0)
        message(FATAL_ERROR \"objcopy could not strip the comment sections of \${_file}\")
      endif()
    endif()" COMPONENT ${component})
endfunction()

# The run-time package of each library is named after its SONAME, as Debian names them.
foreach(_lib nivexCommon vekUtil vekHttp)
  get_target_property(_soversion ${_lib} SOVERSION)
  string(TOLOWER "lib${_lib}${_soversion}" NIVEX_RUNTIME_COMPONENT_${_lib})
  install(TARGETS ${_lib} EXPORT nivexCommonTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT ${NIVEX_RUNTIME_COMPONENT_${_lib}}
      NAMELINK_COMPONENT ${NIVEX_DEV_COMPONENT}
    INCLUDES DESTINATION ${NIVEX_INSTALL_INCLUDEDIR})
  nivex_finish_system_install(${_lib} ${NIVEX_RUNTIME_COMPONENT_${_lib}} ${CMAKE_INSTALL_LIBDIR})
endforeach()

install(DIRECTORY include/ DESTINATION ${NIVEX_INSTALL_INCLUDEDIR}
  COMPONENT ${NIVEX_DEV_COMPONENT} FILES_MATCHING PATTERN "*.h")
install(DIRECTORY platform/vekUtil/include/ platform/vekHttp/include/
  DESTINATION ${NIVEX_INSTALL_INCLUDEDIR} COMPONENT ${NIVEX_DEV_COMPONENT}
  FILES_MATCHING PATTERN "*.h")

install(EXPORT nivexCommonTargets NAMESPACE nivexCommon:: DESTINATION ${NIVEX_INSTALL_CMAKEDIR}
  COMPONENT ${NIVEX_DEV_COMPONENT})
configure_package_config_file(cmake/nivexCommonConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/nivexCommonConfig.cmake
  INSTALL_DESTINATION ${NIVEX_INSTALL_CMAKEDIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/nivexCommonConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/nivexCommonConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/nivexCommonConfigVersion.cmake
  DESTINATION ${NIVEX_INSTALL_CMAKEDIR} COMPONENT ${NIVEX_DEV_COMPONENT})

# One pkg-config file per library, each naming the ones it needs. They give no -std= (a C++20
# consumer stays C++20; the headers need C++17 or later) and no run path (where the libraries
# lie outside the linker's search path, the consumer chooses how its program finds them). Under
# the system prefix /usr (the Debian packages) they name their directories plainly, as the
# system's own do; under any other prefix the prefix is named relative to the file's own
# directory, so the files stay right under whatever prefix "cmake --install --prefix" chooses.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  message(FATAL_ERROR "CMAKE_INSTALL_LIBDIR must be relative to the prefix for the pkg-config files")
endif()
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(NIVEX_PC_PREFIX /usr)
else()
  file(RELATIVE_PATH _pcToPrefix "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
  set(NIVEX_PC_PREFIX "\${pcfiledir}/${_pcToPrefix}")
endif()
function(nivex_pkgconfig name description requires)
  set(PC_NAME ${name})
  set(PC_DESCRIPTION ${description})
  set(PC_REQUIRES ${requires})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/library.pc.in ${PROJECT_BINARY_DIR}/${name}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/${name}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
    COMPONENT ${NIVEX_DEV_COMPONENT})
endfunction()
nivex_pkgconfig(vekUtil
  "Utility library of the host security agent: logger, locks, threads, files, strings, digests, system facts" "")
nivex_pkgconfig(vekHttp "HTTP transfer engine of the host security agent" "vekUtil")
nivex_pkgconfig(nivexCommon
  "Shared services of the host security agent: paths, identity, server domains, HTTP transfers, resource monitor"
  "vekHttp vekUtil")
