# The package: libraries, headers, CMake package files and pkg-config file (with VORLU_INSTALL).
include(CMakePackageConfigHelpers)

install(TARGETS vorlu narvo kep EXPORT vorluTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/vorlu DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/platform/narvo/include/narvo DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/platform/kep/include/kep DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(VORLU_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vorlu)
install(EXPORT vorluTargets NAMESPACE vorlu:: DESTINATION ${VORLU_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/vorluConfig.cmake.in
  ${PROJECT_BINARY_DIR}/vorluConfig.cmake INSTALL_DESTINATION ${VORLU_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/vorluConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/vorluConfig.cmake
  ${PROJECT_BINARY_DIR}/vorluConfigVersion.cmake DESTINATION ${VORLU_CMAKE_DIR})

configure_file(${PROJECT_SOURCE_DIR}/cmake/vorlu.pc.in ${PROJECT_BINARY_DIR}/vorlu.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/vorlu.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
