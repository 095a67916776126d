# What `cmake --install` lays down, the part of the Debian package (debian/)
# that comes from the build: the program, its page files and its man page,
# under the usual prefix (/usr for the package). The program reads its pages
# from ../static beside its working directory: the units make that layout at
# start, with links to the pages installed here. The units, the flags file
# and the documentation are the package's own (debian/).
#
# The project's version reaches the man page. The root page is a plain file
# whose version line the test root_page_version checks, so the build writes
# nothing into the source tree.

include(GNUInstallDirs)

set(TOVO_MAN ${CMAKE_CURRENT_BINARY_DIR}/packaging/tovo-mg-exporter.1)
configure_file(${PROJECT_SOURCE_DIR}/docs/tovo-mg-exporter.1.in ${TOVO_MAN} @ONLY)

install(TARGETS tovo-mg-exporter RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES static/root.html static/forbidden.html static/badgateway.html
        DESTINATION ${CMAKE_INSTALL_DATADIR}/tovo-mg-exporter/static)
install(FILES ${TOVO_MAN} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
