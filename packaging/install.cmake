# `make install`: installs a finished build under DESTDIR and CMAKE_INSTALL_PREFIX, without
# building, configuring or writing anything into the build tree (so that `sudo make install`
# after a user's build leaves no root-owned files there).
#
#   cmake -DTARVEX_SOURCE_DIR=<tree> -DTARVEX_BINARY=<build>/tarvex \
#         -DCMAKE_INSTALL_PREFIX=/usr/local -P packaging/install.cmake

if(NOT EXISTS "${TARVEX_BINARY}")
  message(FATAL_ERROR "no ${TARVEX_BINARY}: build it first (make release)")
endif()

file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/bin" TYPE PROGRAM FILES "${TARVEX_BINARY}")

string(RANDOM LENGTH 12 tag)
set(TARVEX_STAGING_DIR "$ENV{TMPDIR}")
if(NOT TARVEX_STAGING_DIR)
  set(TARVEX_STAGING_DIR /tmp)
endif()
set(TARVEX_STAGING_DIR "${TARVEX_STAGING_DIR}/tarvex-install.${tag}")
include("${CMAKE_CURRENT_LIST_DIR}/install-extras.cmake")
file(REMOVE_RECURSE "${TARVEX_STAGING_DIR}")
