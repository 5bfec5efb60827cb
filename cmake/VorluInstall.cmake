include(CMakePackageConfigHelpers)

install(TARGETS vorlu narvo kep EXPORT vorluTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY include/vorlu DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY platform/narvo/include/narvo DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY platform/kep/include/kep DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(VORLU_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vorlu)
install(EXPORT vorluTargets NAMESPACE vorlu:: DESTINATION ${VORLU_CMAKE_DIR})
configure_package_config_file(cmake/vorluConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/vorluConfig.cmake INSTALL_DESTINATION ${VORLU_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/vorluConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/vorluConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/vorluConfigVersion.cmake DESTINATION ${VORLU_CMAKE_DIR})

configure_file(cmake/vorlu.pc.in ${CMAKE_CURRENT_BINARY_DIR}/vorlu.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/vorlu.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
