# What an operator gets beside the binary: the systemd unit, naming the binary by its installed
# path, the compressed man page, the API description and the drop-in for the PostgreSQL backend. Run by cpack (through
# cmake/Packaging.cmake) and by `make install` (packaging/install.cmake), after
# TARVEX_SOURCE_DIR and TARVEX_STAGING_DIR have been set; the unit and the page are made in the
# staging folder, then installed with file(INSTALL), which adds DESTDIR.

file(MAKE_DIRECTORY "${TARVEX_STAGING_DIR}")
set(tarvex_read_only PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

set(TARVEX_BINDIR "${CMAKE_INSTALL_PREFIX}/bin")
configure_file("${TARVEX_SOURCE_DIR}/packaging/tarvex.service.in"
  "${TARVEX_STAGING_DIR}/tarvex.service" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system" TYPE FILE
  ${tarvex_read_only} FILES "${TARVEX_STAGING_DIR}/tarvex.service")

# tarvex_gzip(<file> <out>): gzip -9 without name or time stamp, so that two builds agree.
function(tarvex_gzip file out)
  find_program(TARVEX_GZIP gzip REQUIRED)
  execute_process(COMMAND "${TARVEX_GZIP}" -9 -n -c "${file}" OUTPUT_FILE "${out}"
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip of ${file} failed: ${rc}")
  endif()
endfunction()

tarvex_gzip("${TARVEX_SOURCE_DIR}/docs/tarvex.1" "${TARVEX_STAGING_DIR}/tarvex.1.gz")
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/share/man/man1" TYPE FILE
  ${tarvex_read_only} FILES "${TARVEX_STAGING_DIR}/tarvex.1.gz")

file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/share/doc/tarvex" TYPE FILE
  ${tarvex_read_only} FILES "${TARVEX_SOURCE_DIR}/docs/openapi.json")

# The drop-in that runs the unit on the PostgreSQL backend, for the operator to copy into
# /etc/systemd/system/tarvex.service.d/ (a drop-in installed there would apply itself).
configure_file("${TARVEX_SOURCE_DIR}/packaging/postgres.conf.in"
  "${TARVEX_STAGING_DIR}/postgres.conf" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/share/doc/tarvex/examples" TYPE FILE
  ${tarvex_read_only} FILES "${TARVEX_STAGING_DIR}/postgres.conf")
