# The Debian package (make package, or cpack -G DEB in the build folder):
# the files of QuarnInstall.cmake under /usr, stripped, with the run-time
# dependencies that dpkg-shlibdeps reads from the binaries (libldap for
# dirgate, libcrypto for veilix, libedit for quarn-host, the C and C++
# run-times). Needs dpkg-dev and file (the Makefile installs them).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quarn)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Quarn developers")
set(CPACK_PACKAGE_CONTACT "Quarn developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "LDAP authentication and data-masking plug-ins, with a stand-in host")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "dirgate.so proves logins by a bind against an LDAP directory; veilix.so "
    "provides loadable functions that mask, generate and pseudonymise data. "
    "quarn-host loads both and runs statements against them. The host "
    "interface headers are included for writing further plug-ins.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # quarn_VERSION_ARCH.deb
set(CPACK_DEBIAN_PACKAGE_SECTION database)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libquarn_host.so is the package's own private library: dpkg-shlibdeps is
# told where it is, and it adds no dependency.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
    ${CPACK_PACKAGING_INSTALL_PREFIX}/${QUARN_INSTALL_LIB_DIR})
set(CPACK_SOURCE_GENERATOR "")
include(CPack)
