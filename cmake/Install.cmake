# Installation: libraries with their SONAME links, the exported headers (and the platform
# headers they include), a pkg-config file and a CMake package giving nivexCommon::nivexCommon.
include(CMakePackageConfigHelpers)

set(NIVEX_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/nivexCommon)
set(NIVEX_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/nivexCommon)

# Each installed library finds its siblings next to itself (libnivexCommon needs libvekHttp and
# libvekUtil), whatever the prefix: a program's own run path does not reach its libraries' needs.
set_target_properties(nivexCommon vekUtil vekHttp PROPERTIES INSTALL_RPATH "$ORIGIN")

install(TARGETS nivexCommon vekUtil vekHttp
  EXPORT nivexCommonTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${NIVEX_INSTALL_INCLUDEDIR})

install(DIRECTORY include/ DESTINATION ${NIVEX_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h")
install(DIRECTORY platform/vekUtil/include/ platform/vekHttp/include/
  DESTINATION ${NIVEX_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h")

install(EXPORT nivexCommonTargets NAMESPACE nivexCommon:: DESTINATION ${NIVEX_INSTALL_CMAKEDIR})
configure_package_config_file(cmake/nivexCommonConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/nivexCommonConfig.cmake
  INSTALL_DESTINATION ${NIVEX_INSTALL_CMAKEDIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/nivexCommonConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/nivexCommonConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/nivexCommonConfigVersion.cmake
  DESTINATION ${NIVEX_INSTALL_CMAKEDIR})

# The pkg-config file names its prefix relative to its own directory, so it stays right under
# whatever prefix "cmake --install --prefix" chooses.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  message(FATAL_ERROR "CMAKE_INSTALL_LIBDIR must be relative to the prefix for the pkg-config file")
endif()
file(RELATIVE_PATH NIVEX_PC_PREFIX_FROM_PCDIR "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
configure_file(cmake/nivexCommon.pc.in ${CMAKE_CURRENT_BINARY_DIR}/nivexCommon.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/nivexCommon.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
