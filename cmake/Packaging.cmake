# The Debian package: the binary, what packaging/install-extras.cmake adds beside it (the
# systemd unit, tarvex(1), the API description), the Debian copyright and changelog, and the
# maintainer scripts.
#
#   make package     # build/package/tarvex_<version>-<revision>_<arch>.deb
#
# `make package` builds it from a build of its own with Debian's hardening flags
# (dpkg-buildflags) and with SOURCE_DATE_EPOCH set to the time of the last commit, which cpack
# gives every file and archive member: two packages of one commit are the same bytes.

include(GNUInstallDirs)

set(TARVEX_DEB_REVISION 1 CACHE STRING "Debian revision of the package")
set(TARVEX_MAINTAINER "tarvex developers <dev@tarvex.invalid>" CACHE STRING
  "Maintainer field of the package and its changelog: who answers for it, as Name <address>")

install(CODE "set(TARVEX_SOURCE_DIR \"${PROJECT_SOURCE_DIR}\")\n\
set(TARVEX_STAGING_DIR \"${PROJECT_BINARY_DIR}/packaging\")")
install(SCRIPT ${PROJECT_SOURCE_DIR}/packaging/install-extras.cmake)

# cpack strips the binary (CPACK_STRIP_FILES); the compiler's notes in .comment go as well.
install(CODE "if(CMAKE_INSTALL_DO_STRIP)
  execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment
    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/tarvex\" COMMAND_ERROR_IS_FATAL ANY)
endif()")

# Debian's own documents of the package, in /usr/share/doc/tarvex, and the lintian override.
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/changelog
  ${PROJECT_BINARY_DIR}/packaging/changelog.Debian @ONLY)
install(CODE "tarvex_gzip(\"${PROJECT_BINARY_DIR}/packaging/changelog.Debian\"
  \"${PROJECT_BINARY_DIR}/packaging/changelog.Debian.gz\")")
install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright
  ${PROJECT_BINARY_DIR}/packaging/changelog.Debian.gz
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/lintian-overrides
  DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME tarvex)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarvex)
set(CPACK_PACKAGE_VENDOR "tarvex developers")
set(CPACK_PACKAGE_CONTACT "${TARVEX_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TARVEX_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_RELEASE ${TARVEX_DEB_REVISION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "HTTP service for administering per-diem rates")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The extended description; the summary above is its first line.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "tarvex keeps the daily allowances of a travel-expense regulation, per country\n\
or city and currency, in memory or in a PostgreSQL database, and serves them\n\
over plain HTTP/1.1 with JSON answers. Callers are identified by the owner of\n\
their socket on loopback. Optionally it serves Prometheus metrics and health\n\
checks. The package ships tarvex(1), a hardened systemd unit (tarvex.service,\n\
Type=notify) and a drop-in example for the PostgreSQL backend.")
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
if(TARVEX_BUILD_TESTS AND TARVEX_DPKG_DEB AND CMAKE_CPACK_COMMAND)
  add_test(NAME package_deb
    COMMAND sh ${PROJECT_SOURCE_DIR}/packaging/package_test.sh
      ${CMAKE_CPACK_COMMAND} ${TARVEX_DPKG_DEB} ${PROJECT_BINARY_DIR})
  set_tests_properties(package_deb PROPERTIES LABELS package TIMEOUT 300)
endif()
