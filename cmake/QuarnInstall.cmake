# Install rules (GNUInstallDirs), included by the top-level CMakeLists.txt
# once every target exists:
#
#   bin/quarn-host                            the command
#   LIBDIR/quarn/libquarn_host.so             the host library it runs on
#   LIBDIR/quarn/plugins/dirgate.so, veilix.so  the two plug-ins (no test
#                                             plug-in, no probe variant)
#   INCLUDEDIR/quarn/host/*.h                 the host interface, for people
#                                             who write plug-ins
#   DATAROOTDIR/doc/quarn/                    README.md and docs/, the manuals
#
# An installed quarn-host finds its plug-in folder relative to its own
# folder (QUARN_PLUGIN_DIR_FROM_BIN), so the tree works under any prefix,
# unpacked anywhere; in the build tree it keeps the build's plug-in folder.
include(GNUInstallDirs)

set(QUARN_INSTALL_LIB_DIR ${CMAKE_INSTALL_LIBDIR}/quarn)
set(QUARN_INSTALL_PLUGIN_DIR ${QUARN_INSTALL_LIB_DIR}/plugins)
set(QUARN_INSTALL_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/quarn)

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

install(TARGETS quarn-host RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS quarn_host LIBRARY DESTINATION ${QUARN_INSTALL_LIB_DIR})
install(TARGETS dirgate veilix LIBRARY DESTINATION ${QUARN_INSTALL_PLUGIN_DIR})
# The scripts that set veilix up and take it away (SOURCE them).
install(FILES ${VEILIX_SQL_SCRIPTS} DESTINATION ${CMAKE_INSTALL_DATADIR}/quarn)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/host/
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quarn/host
        FILES_MATCHING PATTERN "*.h")
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${QUARN_INSTALL_DOC_DIR})
if(IS_DIRECTORY ${PROJECT_SOURCE_DIR}/docs)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs DESTINATION ${QUARN_INSTALL_DOC_DIR})
endif()
