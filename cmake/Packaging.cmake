# The Debian package of the whole suite, built by `cpack -G DEB` in a build
# tree with the default prefix /usr (scripts/check-package builds, installs,
# checks and purges it). The package holds what
# `cmake --install` installs, with the owners and modes the install rules
# give; the site files below /etc/patch are conffiles, which an upgrade keeps.

set(MENDCTL_PACKAGE_MAINTAINER "mendctl maintainers <maintainers@mendctl.invalid>" CACHE STRING
    "The Maintainer field of the Debian package (the project has no address yet)")

set(CPACK_PACKAGE_NAME mendsuite)
set(CPACK_PACKAGE_VENDOR "The mendsuite authors")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "analyse, download, order, install and remove software patches")
# The compiled-in paths (the catalogues' directory) are the install prefix's.
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
find_program(CPACK_OBJCOPY objcopy)
# The lintian overrides are the package's alone: added to the staged tree,
# never installed by `cmake --install`.
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/stage-debian.cmake)
if(CPACK_OBJCOPY)
  list(APPEND CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/strip-comments.cmake)
endif()
set(CPACK_MENDSUITE_OVERRIDES ${PROJECT_SOURCE_DIR}/packaging/lintian-overrides)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${MENDCTL_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# CPack puts the summary in front as the synopsis line.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "mendctl is the command-line front end of a patch-management suite. It asks
the analysis engine which patches the system needs, downloads them into a
spool directory, installs them in dependency order, removes them again,
prints an installation order for a set of patches, and shows and changes the
suite's parameters. It is installed set-user-ID root and acts only for users
who hold its read or write authorization.
.
The package holds mendctl, the suite's tools fixinst, fixdel, fxwsvc and
fxwsetup, the management client that runs requests on other systems over
OpenSSH, their defaults, the site files, manual pages, bash completion and
a German translation.")
# zip packs the publisher's archives (fixrepo).
# adduser makes the transfer user (_mendsuite) in the postinst.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "unzip, zip, openssh-client, adduser")
# The package ships /etc/logrotate.d/mendsuite for the history; without
# logrotate the history only grows.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "logrotate")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/conffiles
    ${PROJECT_SOURCE_DIR}/packaging/postinst)

# What Debian asks of every package: the copyright file and the changelog
# (gzipped, for a native package).
set(docdir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_PACKAGE_NAME})
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${PROJECT_BINARY_DIR}/packaging/changelog @ONLY)
add_custom_command(
  OUTPUT ${PROJECT_BINARY_DIR}/packaging/changelog.gz
  COMMAND ${GZIP_EXECUTABLE} -9nc ${PROJECT_BINARY_DIR}/packaging/changelog > ${PROJECT_BINARY_DIR}/packaging/changelog.gz
  DEPENDS ${PROJECT_BINARY_DIR}/packaging/changelog
  VERBATIM)
add_custom_target(package-changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${PROJECT_BINARY_DIR}/packaging/changelog.gz
        DESTINATION ${docdir})

include(CPack)
