# Installation: libraries with their SONAME links, the exported headers (and the platform
# headers they include), a pkg-config file and a CMake package giving nivexCommon::nivexCommon.
include(CMakePackageConfigHelpers)

set(NIVEX_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/nivexCommon)
set(NIVEX_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/nivexCommon)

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

configure_file(cmake/nivexCommon.pc.in ${CMAKE_CURRENT_BINARY_DIR}/nivexCommon.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/nivexCommon.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
