# What an operator gets beside the binary (man page, systemd unit, API description), and the
# Debian package that carries it all.
#
#   make install PREFIX=/usr/local DESTDIR=/tmp/root   # cmake --install with that prefix
#   make package                                       # build/release/tarvex_<version>_<arch>.deb

include(GNUInstallDirs)

# The unit names the binary by its installed path and the man page is compressed, so both are
# made at install time, when the prefix is known: /usr under cpack, PREFIX under `make install`.
install(CODE "set(TARVEX_SOURCE_DIR \"${PROJECT_SOURCE_DIR}\")\n\
set(TARVEX_STAGING_DIR \"${PROJECT_BINARY_DIR}/packaging\")")
install(SCRIPT ${PROJECT_SOURCE_DIR}/packaging/install-extras.cmake)
install(FILES ${PROJECT_SOURCE_DIR}/docs/openapi.json DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarvex)
set(CPACK_PACKAGE_VENDOR "tarvex maintainers")
set(CPACK_PACKAGE_CONTACT "tarvex maintainers <maintainers@tarvex.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "HTTP service for administering per-diem rates")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The extended description; the summary above is its first line.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "tarvex keeps the daily allowances of a travel-expense regulation, per country\n\
or city and currency, in memory, and serves them over plain HTTP/1.1 with JSON\n\
answers. Callers are identified by the owner of their socket on loopback.\n\
The package ships tarvex(1) and a hardened systemd unit, tarvex.service.")
find_program(TARVEX_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(TARVEX_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
  ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
  ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

# The package test: build the .deb of this build tree, unpack it into a temporary root and run
# the unpacked binary.
find_program(TARVEX_DPKG_DEB dpkg-deb)
if(TARVEX_BUILD_TESTS AND TARVEX_DPKG_DEB AND CMAKE_CPACK_COMMAND AND TARGET tarvex)
  add_test(NAME package_deb
    COMMAND sh ${PROJECT_SOURCE_DIR}/packaging/package_test.sh
      ${CMAKE_CPACK_COMMAND} ${TARVEX_DPKG_DEB} ${PROJECT_BINARY_DIR})
  set_tests_properties(package_deb PROPERTIES LABELS package TIMEOUT 300)
endif()
