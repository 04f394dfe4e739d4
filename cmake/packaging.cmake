# What `cmake --install` puts on the system and the Debian package CPack makes of it
# (`cpack -G DEB` in the build folder, or the `package` target): the app with its icon, the command
# line, the rendezvous server, the C library with its header, the desktop entry that also makes the
# app the handler of quenlaris: links, and the package's copyright and changelog.
include(GNUInstallDirs)

install(TARGETS quenlaris LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${CMAKE_SOURCE_DIR}/ffi/include/quenlaris.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS quenlaris-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(QL_BUILD_SERVER)
  install(TARGETS quenlaris-rendezvous RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# Who answers for the package: its Maintainer field, the changelog's signature.
set(QL_PACKAGE_MAINTAINER "Quenlaris <noreply@quenlaris.example>" CACHE STRING
  "Maintainer of the Debian package, as 'Name <address>'")
if(QL_PACKAGE_MAINTAINER MATCHES "@localhost>|<[^@>]*>")
  message(FATAL_ERROR "QL_PACKAGE_MAINTAINER needs an address under a real domain: ${QL_PACKAGE_MAINTAINER}")
endif()

# The package's documents, made from the project's version. The changelog's date honours
# SOURCE_DATE_EPOCH, and gzip -n leaves the time out of the file, so a rebuild gives the same bytes.
string(TIMESTAMP QL_COPYRIGHT_YEAR "%Y" UTC)
string(TIMESTAMP QL_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(ql_debian ${CMAKE_BINARY_DIR}/debian)
configure_file(${CMAKE_SOURCE_DIR}/cmake/debian/copyright.in ${ql_debian}/copyright @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/cmake/debian/changelog.in ${ql_debian}/changelog @ONLY)
add_custom_command(OUTPUT ${ql_debian}/changelog.gz
  COMMAND gzip -9 -n -c ${ql_debian}/changelog > ${ql_debian}/changelog.gz
  DEPENDS ${ql_debian}/changelog VERBATIM)
add_custom_target(quenlaris_package_docs ALL DEPENDS ${ql_debian}/changelog.gz)
# The version carries no Debian revision: a native package, whose changelog is changelog.gz.
install(FILES ${ql_debian}/copyright ${ql_debian}/changelog.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/quenlaris)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quenlaris)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Quenlaris")
set(CPACK_PACKAGE_CONTACT "${QL_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Acceso remoto a este equipo y a otros")
set(CPACK_PACKAGE_DESCRIPTION
  "Quenlaris deja ver y manejar este equipo desde otro, y otros equipos desde\n"
  "este, por Internet o en la red local. Las conexiones van cifradas de extremo\n"
  "a extremo, y un equipo se encuentra por su ID de nueve cifras a través de un\n"
  "servidor de encuentro o directamente por su dirección.\n"
  "\n"
  "El paquete trae la aplicación de escritorio (sesiones X11), la orden\n"
  "quenlaris-cli, el servidor de encuentro quenlaris-rendezvous y la biblioteca\n"
  "de C libquenlaris con su cabecera.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# The programs without their debugging sections, whatever the build type.
set(CPACK_STRIP_FILES ON)
# The dependencies are the packages of the shared libraries the programs load (dpkg-shlibdeps);
# libquenlaris.so is the package's own.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/ffi)
# Started or loaded by name: the session bus of its own, the desktop's opener and handler
# registration, the icons' SVG reader, the Secret Service client the keyring library opens.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "dbus-daemon, xdg-utils, libqt6svg6, libsecret-1-0")
# "Buscar actualizaciones…" asks the system's update service.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "packagekit")
# libquenlaris.so lies where the dynamic loader looks: the loader's cache is rebuilt by dpkg's
# trigger once the package is unpacked or removed.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/cmake/debian/triggers)
include(CPack)
