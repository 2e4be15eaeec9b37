# The Debian packages (make package, or cpack -G DEB in the build folder),
# one per install component of QuarnInstall.cmake, under /usr and stripped:
#
#   quarn_VERSION_ARCH.deb       (runtime) the command, the host library, the
#                                two plug-ins, the man page and the manuals,
#                                with the run-time dependencies that
#                                dpkg-shlibdeps reads from the binaries
#                                (libldap for dirgate, libcrypto for veilix,
#                                libedit for quarn-host, the C and C++
#                                run-times)
#   quarn-dev_VERSION_all.deb    (dev) the host interface headers
#
# Needs dpkg-dev and file (the Makefile installs them). Each package carries
# the copyright file and changelog.gz in its own documentation folder, as
# Debian asks of every package. scripts/package-smoke.sh runs lintian on both.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quarn)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The quarn developers")
# A role address of the project (the .invalid top-level domain is reserved
# for names that never resolve, and lintian accepts it as a mail host).
set(CPACK_DEBIAN_PACKAGE_MAINTAINER
    "quarn developers <maintainers@quarn.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # NAME_VERSION_ARCH.deb
set(CPACK_DEBIAN_PACKAGE_SECTION database)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

# The first line of a description is the package's summary; the lines after
# it, each under 80 columns, the long description.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME quarn)
string(CONCAT CPACK_DEBIAN_RUNTIME_DESCRIPTION
  "LDAP authentication and data-masking plug-ins, with a stand-in host\n"
  "The dirgate plug-in proves database logins by a simple bind against an\n"
  "LDAP directory, with group-to-account mapping and a pool of directory\n"
  "connections. The veilix plug-in provides loadable SQL functions that mask\n"
  "card numbers, social security numbers and any text, generate plausible\n"
  "random data and dictionary terms, and replace values by keyed pseudonyms.\n"
  "\n"
  "quarn-host, a small stand-in host, loads both plug-ins through the\n"
  "database server's plug-in interface and runs SQL-like statements against\n"
  "them, so that both can be tried and shown on any machine.")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
# libquarn_host.so is the package's own private library: dpkg-shlibdeps is
# told where it is, and it adds no dependency.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
    ${CPACK_PACKAGING_INSTALL_PREFIX}/${QUARN_INSTALL_LIB_DIR})

set(CPACK_DEBIAN_DEV_PACKAGE_NAME quarn-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_ARCHITECTURE all)
# A plug-in built against these headers is loaded by the host of the same
# version only (the interface version and the declaration's size must match).
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "quarn (= ${PROJECT_VERSION})")
string(CONCAT CPACK_DEBIAN_DEV_DESCRIPTION
  "host interface headers for writing quarn plug-ins\n"
  "The C headers that the dirgate and veilix plug-ins are written against:\n"
  "the plug-in declaration records, system and status variables, loadable\n"
  "functions, authentication, and the host's memory, error-log,\n"
  "lock-instrumentation and current-connection services.\n"
  "\n"
  "A plug-in built against them is loaded by quarn-host from the quarn\n"
  "package.")

set(CPACK_SOURCE_GENERATOR "")
include(CPack)
