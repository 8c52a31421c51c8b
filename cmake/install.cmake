# Installation layout and the Debian package.
#
#   cmake --install build --prefix /usr          (DESTDIR=... honoured)
#   cd build && cpack -G DEB
include(GNUInstallDirs)

# kestul is an administrator's tool: sbin, manual section 8.
install(TARGETS kestul RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
# cmake --install --strip (and cpack, which strips) leaves the compiler's
# version notes in .comment; a stripped program carries none, as dh_strip
# makes it.
if(CMAKE_OBJCOPY)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_SBINDIR}")
    set(_kestul_installed "\$ENV{DESTDIR}${CMAKE_INSTALL_SBINDIR}/kestul")
  else()
    set(_kestul_installed "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}/kestul")
  endif()
  install(CODE "if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment \"${_kestul_installed}\"
      COMMAND_ERROR_IS_FATAL ANY)
  endif()")
endif()
# Debian ships manual pages and changelogs compressed; -n keeps name and
# time out of the header, so the same text always gives the same bytes.
function(kestul_gzip source output)
  add_custom_command(OUTPUT ${output}
                     COMMAND sh -c "gzip -9n <\"$0\" >\"$1\"" ${source} ${output}
                     DEPENDS ${source}
                     VERBATIM)
endfunction()

set(KESTUL_MANUAL_GZ ${PROJECT_BINARY_DIR}/kestul.8.gz)
kestul_gzip(${PROJECT_SOURCE_DIR}/man/kestul.8 ${KESTUL_MANUAL_GZ})
install(FILES ${KESTUL_MANUAL_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
# bash-completion loads completions/NAME on demand when NAME is first
# completed, so the file must carry the command's name.
install(FILES ${PROJECT_SOURCE_DIR}/completions/kestul
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/examples/kestul-service.init
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(FILES ${PROJECT_SOURCE_DIR}/examples/kestul-service.logrotate
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# The package's documentation: the licence as a machine-readable copyright
# file, and the changelog, one entry per version, compressed like the page.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE KESTUL_LICENSE)
string(REGEX MATCH "Copyright \\(c\\) ([^\n]+)" _ "${KESTUL_LICENSE}")
set(KESTUL_COPYRIGHT_HOLDER "${CMAKE_MATCH_1}")
string(REGEX REPLACE "^.*\n\n(Permission is hereby)" "\\1" KESTUL_LICENSE_BODY "${KESTUL_LICENSE}")
string(REGEX REPLACE "\n+$" "" KESTUL_LICENSE_BODY "${KESTUL_LICENSE_BODY}")
# A continuation line starts with a space; an empty one is a lone dot.
string(REGEX REPLACE "\n\n" "\n.\n" KESTUL_LICENSE_BODY "${KESTUL_LICENSE_BODY}")
string(REGEX REPLACE "\n" "\n " KESTUL_LICENSE_BODY "${KESTUL_LICENSE_BODY}")
file(WRITE ${PROJECT_BINARY_DIR}/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: kestul

Files: *
Copyright: ${KESTUL_COPYRIGHT_HOLDER}
License: Expat
 ${KESTUL_LICENSE_BODY}
")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)
install(FILES ${PROJECT_BINARY_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(KESTUL_CHANGELOG_GZ ${PROJECT_BINARY_DIR}/changelog.gz)
kestul_gzip(${PROJECT_SOURCE_DIR}/packaging/changelog ${KESTUL_CHANGELOG_GZ})
install(FILES ${KESTUL_CHANGELOG_GZ} DESTINATION ${CMAKE_INSTALL_DOCDIR})
add_custom_target(kestul_docs ALL DEPENDS ${KESTUL_MANUAL_GZ} ${KESTUL_CHANGELOG_GZ})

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
