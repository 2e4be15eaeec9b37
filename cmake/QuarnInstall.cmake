# Install rules (GNUInstallDirs), included by the top-level CMakeLists.txt
# once every target exists. Two components, one Debian package each
# (QuarnPackage.cmake):
#
#   runtime (package quarn)
#   bin/quarn-host                            the command
#   LIBDIR/quarn/libquarn_host.so             the host library it runs on
#   LIBDIR/quarn/plugins/dirgate.so, veilix.so  the two plug-ins (no test
#                                             plug-in, no probe variant)
#   DATAROOTDIR/man/man1/quarn-host.1.gz      the man page, made from
#                                             docs/quarn-host.md
#   DATAROOTDIR/doc/quarn/                    README.md and docs/, the
#                                             manuals; copyright, changelog.gz;
#                                             examples/quarn-host.cnf
#   dev (package quarn-dev)
#   INCLUDEDIR/quarn/host/*.h                 the host interface, for people
#                                             who write plug-ins
#   DATAROOTDIR/doc/quarn-dev/                copyright, changelog.gz
#
# The documentation folders are laid out at build time (target quarn_docs,
# QuarnDocs.cmake) as Debian lays them out: a file over 4 KiB is gzipped
# (gzip -9n, so the same input gives the same bytes), the copyright file and
# the examples never are.
include(GNUInstallDirs)

set(QUARN_INSTALL_LIB_DIR ${CMAKE_INSTALL_LIBDIR}/quarn)
set(QUARN_INSTALL_PLUGIN_DIR ${QUARN_INSTALL_LIB_DIR}/plugins)

if(IS_ABSOLUTE ${CMAKE_INSTALL_LIBDIR} OR IS_ABSOLUTE ${CMAKE_INSTALL_BINDIR})
  message(FATAL_ERROR "CMAKE_INSTALL_LIBDIR and CMAKE_INSTALL_BINDIR must be "
                      "relative to the prefix: quarn-host finds its plug-ins "
                      "relative to its own folder")
endif()
# From the command's folder to the plug-in folder and to the host library,
# e.g. "../lib/quarn/plugins".
file(RELATIVE_PATH QUARN_PLUGIN_DIR_FROM_BIN
     ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_PREFIX}/${QUARN_INSTALL_PLUGIN_DIR})
file(RELATIVE_PATH QUARN_LIB_DIR_FROM_BIN
     ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_PREFIX}/${QUARN_INSTALL_LIB_DIR})

target_compile_definitions(quarn-host PRIVATE
  QUARN_BUILD_BIN_DIR="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}"
  QUARN_PLUGIN_DIR_FROM_BIN="${QUARN_PLUGIN_DIR_FROM_BIN}")
set_target_properties(quarn-host PROPERTIES
  INSTALL_RPATH "$ORIGIN/${QUARN_LIB_DIR_FROM_BIN}")

install(TARGETS quarn-host RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        COMPONENT runtime)
install(TARGETS quarn_host LIBRARY DESTINATION ${QUARN_INSTALL_LIB_DIR}
        COMPONENT runtime)
install(TARGETS dirgate veilix LIBRARY DESTINATION ${QUARN_INSTALL_PLUGIN_DIR}
        COMPONENT runtime)
# The scripts that set veilix up and take it away (SOURCE them).
install(FILES ${VEILIX_SQL_SCRIPTS} DESTINATION ${CMAKE_INSTALL_DATADIR}/quarn
        COMPONENT runtime)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/host/
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quarn/host
        COMPONENT dev
        FILES_MATCHING PATTERN "*.h")

# The man page and the two documentation folders, made by quarn_docs.
find_program(QUARN_PANDOC pandoc)
if(NOT QUARN_PANDOC)
  message(FATAL_ERROR "pandoc is needed to make the quarn-host(1) man page "
                      "(scripts/install-deps.sh installs it)")
endif()
# The changelog's newest entry names the version this tree builds.
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/changelog QUARN_CHANGELOG_TOP
     LIMIT_COUNT 1)
if(NOT QUARN_CHANGELOG_TOP MATCHES "^quarn \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog: the newest entry is "
                      "'${QUARN_CHANGELOG_TOP}'; add one for ${PROJECT_VERSION}")
endif()
set(QUARN_MAN_PAGE ${CMAKE_BINARY_DIR}/man/quarn-host.1)
set(QUARN_DOC_STAGE ${CMAKE_BINARY_DIR}/doc-stage)
file(GLOB QUARN_MANUALS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md)
set(QUARN_DOC_INPUTS
  ${PROJECT_SOURCE_DIR}/README.md ${QUARN_MANUALS}
  ${PROJECT_SOURCE_DIR}/LICENSE
  ${PROJECT_SOURCE_DIR}/packaging/changelog
  ${PROJECT_SOURCE_DIR}/packaging/copyright.head
  ${PROJECT_SOURCE_DIR}/examples/quarn-host.cnf
  ${PROJECT_SOURCE_DIR}/cmake/QuarnDocs.cmake)
add_custom_command(
  OUTPUT ${QUARN_MAN_PAGE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
  COMMAND ${PROJECT_SOURCE_DIR}/packaging/make-man-page.sh
          ${PROJECT_SOURCE_DIR}/docs/quarn-host.md ${PROJECT_VERSION}
          ${QUARN_MAN_PAGE}
  DEPENDS ${PROJECT_SOURCE_DIR}/docs/quarn-host.md
          ${PROJECT_SOURCE_DIR}/packaging/make-man-page.sh
  COMMENT "Making the quarn-host(1) man page from docs/quarn-host.md"
  VERBATIM)
add_custom_command(
  OUTPUT ${QUARN_DOC_STAGE}/stamp
  COMMAND ${CMAKE_COMMAND} -DSOURCE=${PROJECT_SOURCE_DIR}
          -DSTAGE=${QUARN_DOC_STAGE} -DMAN_PAGE=${QUARN_MAN_PAGE}
          -P ${PROJECT_SOURCE_DIR}/cmake/QuarnDocs.cmake
  DEPENDS ${QUARN_DOC_INPUTS} ${QUARN_MAN_PAGE}
  COMMENT "Laying out the documentation folders"
  VERBATIM)
add_custom_target(quarn_docs ALL DEPENDS ${QUARN_DOC_STAGE}/stamp)

install(FILES ${QUARN_DOC_STAGE}/man/quarn-host.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)
install(DIRECTORY ${QUARN_DOC_STAGE}/quarn/
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/quarn COMPONENT runtime)
install(DIRECTORY ${QUARN_DOC_STAGE}/quarn-dev/
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/quarn-dev COMPONENT dev)
