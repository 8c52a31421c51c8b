# Installation layout and the Debian package.
#
#   cmake --install build --prefix /usr          (DESTDIR=... honoured)
#   cd build && cpack -G DEB
include(GNUInstallDirs)

# kestul is an administrator's tool: sbin, manual section 8.
install(TARGETS kestul RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/man/kestul.8
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
# bash-completion loads completions/NAME on demand when NAME is first
# completed, so the file must carry the command's name.
install(FILES ${PROJECT_SOURCE_DIR}/completions/kestul
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/examples/kestul-service.init
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(FILES ${PROJECT_SOURCE_DIR}/examples/kestul-service.logrotate
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

set(KESTUL_PACKAGE_MAINTAINER "kestul maintainers <maintainers@kestul.invalid>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestul)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
"kestul detaches a command from the terminal and runs it in the background.
Used plainly the detached process becomes the command. With a supervising
option it stays as a supervisor: it relays the command's output line by line
to syslog, to a file or to its standard output, writes locked pidfiles,
restarts the command after a delay and up to a limit, forwards SIGTERM and
reopens the output file on SIGHUP for log rotation.")
set(CPACK_PACKAGE_CONTACT "${KESTUL_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# Directories the package creates get 0755 whatever the builder's umask.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE
    GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KESTUL_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends comes from the binary's own libraries (dpkg-shlibdeps, dpkg-dev).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "bash-completion, logrotate")

include(CPack)
