# What `cmake --install` puts on the system and the Debian package CPack makes of it
# (`cpack -G DEB` in the build folder, or the `package` target): the app, the command line, the
# rendezvous server, the C library with its header, and the desktop entry that also makes the
# app the handler of quenlaris: links.
include(GNUInstallDirs)

install(TARGETS quenlaris LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${CMAKE_SOURCE_DIR}/ffi/include/quenlaris.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS quenlaris-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(QL_BUILD_SERVER)
  install(TARGETS quenlaris-rendezvous RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quenlaris)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Quenlaris")
set(CPACK_PACKAGE_CONTACT "Quenlaris <quenlaris@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Acceso remoto a este equipo y a otros")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# The programs without their debugging sections, whatever the build type.
set(CPACK_STRIP_FILES ON)
# The dependencies are the packages of the shared libraries the programs load (dpkg-shlibdeps);
# libquenlaris.so is the package's own.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/ffi)
# Started or loaded by name: the session bus of its own, the desktop's opener, the icons' SVG reader.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "dbus-daemon, xdg-utils, libqt6svg6")
# "Buscar actualizaciones…" asks the system's update service.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "packagekit")
include(CPack)
