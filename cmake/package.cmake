# What an installation holds beside the binary, and the Debian package made
# from it. `cmake --install` and `cpack -G DEB` install the same files; the
# default build makes none of them.
include(GNUInstallDirs)

# Directories the installation makes are 0755 whatever the umask of the one
# who builds the package: a build under umask 077 would otherwise ship
# directories other users cannot enter (completion, manual pages).
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The manual pages gzipped and the completion scripts printed by the built
# binary itself, at install time, so they cannot drift from it.
install(CODE "set(KORVANE_BINARY \"$<TARGET_FILE:korvane>\")
set(KORVANE_SOURCE \"${PROJECT_SOURCE_DIR}\")
set(KORVANE_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
set(KORVANE_MANDIR \"${CMAKE_INSTALL_MANDIR}\")
set(KORVANE_DATADIR \"${CMAKE_INSTALL_DATAROOTDIR}\")
set(KORVANE_DOCDIR \"${CMAKE_INSTALL_DOCDIR}\")")
install(SCRIPT cmake/install_generated.cmake)

set(CPACK_PACKAGE_NAME korvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "korvane maintainers <korvane@example.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "sign fleet jobs offline, manage signing keys and enrol hosts")
set(CPACK_PACKAGE_DESCRIPTION
    "korvane is the command-line tool of a host-fleet management system. Operators
create signing keys (key files, PKCS#11 tokens or cloud key stores) and sign
job requests and provisioning templates offline over one canonical JSON form;
root enrols a new host with the control plane once.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libcurl is opened only by enrolment and the key stores, libxml2 only by an
# AWS web-identity exchange; without them those fail with a message naming
# the package, and nothing else needs them.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libcurl4, libxml2")
# utf8proc is opened when a text beyond ASCII is shown, so the loader no
# longer names it to shlibdeps.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libutf8proc2")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
