# Installing calbench, and its Debian package (cpack -G DEB, or the target
# "package"). The version is the project's, set once in the top
# CMakeLists.txt; the package adds its Debian revision.
include(GNUInstallDirs)

set(CALBENCH_DEBIAN_REVISION 1)
set(CALBENCH_PACKAGE_VERSION ${PROJECT_VERSION}-${CALBENCH_DEBIAN_REVISION})
set(CALBENCH_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/calbench)

install(TARGETS calbench benchsim calbench-report RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/examples/calibration-config.xml
  DESTINATION ${CALBENCH_DOC_DIR})
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright DESTINATION ${CALBENCH_DOC_DIR})
# The accuracy classes' tables: data a laboratory may read and change.
install(FILES ${CMAKE_SOURCE_DIR}/data/class-tables.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/calbench)
install(FILES ${CMAKE_SOURCE_DIR}/docs/calbench.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${CMAKE_BINARY_DIR}/gui/calbench.png DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/128x128/apps)

# Manual pages and the changelog go in compressed, as Debian keeps them.
find_program(GZIP gzip REQUIRED)
set(CALBENCH_PACKAGING_OUT ${CMAKE_BINARY_DIR}/packaging)
configure_file(${CMAKE_SOURCE_DIR}/packaging/changelog.in ${CALBENCH_PACKAGING_OUT}/changelog.Debian @ONLY)
set(compressed ${CALBENCH_PACKAGING_OUT}/changelog.Debian.gz)
add_custom_command(OUTPUT ${CALBENCH_PACKAGING_OUT}/changelog.Debian.gz
  COMMAND ${GZIP} -9nc ${CALBENCH_PACKAGING_OUT}/changelog.Debian > ${CALBENCH_PACKAGING_OUT}/changelog.Debian.gz
  DEPENDS ${CALBENCH_PACKAGING_OUT}/changelog.Debian)
foreach(page calbench benchsim calbench-report)
  add_custom_command(OUTPUT ${CALBENCH_PACKAGING_OUT}/${page}.1.gz
    COMMAND ${GZIP} -9nc ${CMAKE_SOURCE_DIR}/docs/man/${page}.1 > ${CALBENCH_PACKAGING_OUT}/${page}.1.gz
    DEPENDS ${CMAKE_SOURCE_DIR}/docs/man/${page}.1)
  list(APPEND compressed ${CALBENCH_PACKAGING_OUT}/${page}.1.gz)
  install(FILES ${CALBENCH_PACKAGING_OUT}/${page}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
add_custom_target(calbench_packaging_files ALL DEPENDS ${compressed})
install(FILES ${CALBENCH_PACKAGING_OUT}/changelog.Debian.gz DESTINATION ${CALBENCH_DOC_DIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME calbench)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "calbench developers <calbench@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "calibration of electricity meters on a test bench")
set(CPACK_PACKAGE_DESCRIPTION
  "calbench runs an electricity-meter test bench: a programmable source applies
voltages, currents, angles and frequency to a batch of up to 31 meters, a
reference meter measures what is really applied, and calbench compares each
meter's readings with the reference, computes and writes new scaling
factors and phase corrections, verifies the meters against a limit and
records every run in an SQLite file or on a PostgreSQL server.
.
The package also holds benchsim, a bench simulator serving virtual meters,
sources and reference meters on pseudo-terminals, and calbench-report,
which writes a run's results as CSV and as an HTML page with each meter's
error plots.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${CALBENCH_DEBIAN_REVISION})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
