# Run by cpack before it makes the Debian packages (CPACK_PRE_BUILD_SCRIPTS): the packages
# install under /usr, and only a build configured for that prefix puts the libraries and the
# .pc files where Debian wants them (the multiarch directory) and writes the .pc files with
# plain paths.
if(NOT CPACK_NIVEX_INSTALL_PREFIX STREQUAL "/usr")
  message(FATAL_ERROR "The Debian packages come from a build configured with "
    "-DCMAKE_INSTALL_PREFIX=/usr, not ${CPACK_NIVEX_INSTALL_PREFIX}: scripts/build-debs.sh "
    "makes one, with the flags of dpkg-buildflags (docs/build.md).")
endif()
