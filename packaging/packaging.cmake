# The Debian package: the exporter laid out under /opt/tovo-mg-exporter the
# way its relative paths expect (bin/ is the working directory, ../static
# holds the page files, ../logs the log), the systemd unit and its template
# for several managers, the root-only flags file and the documentation.
#
#   cmake --build build --target package    # build/tovo-mg-exporter_<version>_<arch>.deb
#
# The log directory belongs to the dedicated user, who exists only once the
# package is installed: postinst makes both.
#
# The project's version reaches the man page and the package. The root page
# is a plain file whose version line the test root_page_version checks, so
# the build writes nothing into the source tree.

set(TOVO_PREFIX /opt/tovo-mg-exporter)
set(TOVO_DOC /usr/share/doc/tovo-mg-exporter)
set(TOVO_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})

set(TOVO_PACKAGE_MAINTAINER "tovo-mg-exporter maintainers <maintainers@tovo.invalid>"
    CACHE STRING "Maintainer field of the Debian package: Name <address>")

set(TOVO_MAN ${CMAKE_CURRENT_BINARY_DIR}/packaging/tovo-mg-exporter.1)
configure_file(${PROJECT_SOURCE_DIR}/docs/tovo-mg-exporter.1.in ${TOVO_MAN} @ONLY)

install(TARGETS tovo-mg-exporter RUNTIME DESTINATION ${TOVO_PREFIX}/bin)
install(FILES static/root.html static/forbidden.html static/badgateway.html
        DESTINATION ${TOVO_PREFIX}/static
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(FILES ${TOVO_PACKAGING_DIR}/tovo-mg-exporter.service
              ${TOVO_PACKAGING_DIR}/tovo-mg-exporter@.service
        DESTINATION /lib/systemd/system
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# The secret key lives here: root alone may read it.
install(FILES ${TOVO_PACKAGING_DIR}/tovo-mg-exporter.default
        DESTINATION /etc/default RENAME tovo-mg-exporter
        PERMISSIONS OWNER_READ OWNER_WRITE)

# Man pages are installed compressed; gzip -n keeps the package reproducible.
set(TOVO_MAN_GZ ${CMAKE_CURRENT_BINARY_DIR}/packaging/tovo-mg-exporter.1.gz)
install(CODE "
  file(MAKE_DIRECTORY \"${CMAKE_CURRENT_BINARY_DIR}/packaging\")
  execute_process(COMMAND gzip -9 -n -c \"${TOVO_MAN}\"
                  OUTPUT_FILE \"${TOVO_MAN_GZ}\" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR \"gzip of the man page failed: \${status}\")
  endif()")
install(FILES ${TOVO_MAN_GZ} DESTINATION /usr/share/man/man1
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

install(FILES docs/operations.md README.md CHANGELOG.md DESTINATION ${TOVO_DOC}
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(FILES deploy/prometheus/prometheus.yml deploy/prometheus/tovo-mg-exporter.rules.yml
              deploy/prometheus/tovo-mg-exporter.rules.test.yml
        DESTINATION ${TOVO_DOC}/examples/prometheus
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(FILES deploy/grafana/tovo-mg-exporter.json
        DESTINATION ${TOVO_DOC}/examples/grafana
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tovo-mg-exporter)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${TOVO_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TOVO_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Prometheus exporter for the tovo Manager")
set(CPACK_PACKAGE_DESCRIPTION
    "Serves per-zone figures of a tovo Manager (an Apache CloudStack management
server) to Prometheus: running and stopped virtual machines, and used, total
and percent-used CPU, CPU cores, memory, primary and secondary storage and
public addresses. Runs as a systemd service under a dedicated user.")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Library dependencies come from the linked shared libraries; adduser makes
# the dedicated user.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS adduser)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${TOVO_PACKAGING_DIR}/debian/postinst
    ${TOVO_PACKAGING_DIR}/debian/prerm
    ${TOVO_PACKAGING_DIR}/debian/postrm
    ${TOVO_PACKAGING_DIR}/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
