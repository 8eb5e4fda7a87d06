# Run by `cmake --install` and by cpack, after TARVEX_SOURCE_DIR and TARVEX_STAGING_DIR have
# been set. Makes the systemd unit with the binary's installed path and the compressed man
# page, then installs both (file(INSTALL) adds DESTDIR).

file(MAKE_DIRECTORY "${TARVEX_STAGING_DIR}")

set(TARVEX_BINDIR "${CMAKE_INSTALL_PREFIX}/bin")
configure_file("${TARVEX_SOURCE_DIR}/packaging/tarvex.service.in"
  "${TARVEX_STAGING_DIR}/tarvex.service" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system" TYPE FILE
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
  FILES "${TARVEX_STAGING_DIR}/tarvex.service")

# Debian keeps man pages compressed; without gzip the page is installed as it is.
find_program(TARVEX_GZIP gzip)
set(page "${TARVEX_SOURCE_DIR}/docs/tarvex.1")
if(TARVEX_GZIP)
  execute_process(COMMAND "${TARVEX_GZIP}" -9 -n -c "${page}"
    OUTPUT_FILE "${TARVEX_STAGING_DIR}/tarvex.1.gz" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip of ${page} failed: ${rc}")
  endif()
  set(page "${TARVEX_STAGING_DIR}/tarvex.1.gz")
endif()
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/share/man/man1" TYPE FILE
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
  FILES "${page}")
