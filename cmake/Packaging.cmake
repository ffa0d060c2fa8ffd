# Install layout and DEB packages: "quillmark" (the tracker with its web-process extension) and
# "quillmark-server" (the reference server with the web app and its systemd unit).
# The Windows build packs an MSI instead.
if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/WindowsPackage.cmake)
  return()
endif()
include(GNUInstallDirs)

# The executables, the extension module and the web app bring their own install rules (component
# "tracker" or "server"); the service files are added here.
if(TARGET quillmark)
  install(TARGETS quillmark RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tracker)
  # The headless tracker as a service: its unit, the patterns it runs with, and a sample
  # configuration that holds a password (root only).
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/quillmark-tracker.service
          DESTINATION lib/systemd/system COMPONENT tracker)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/tracker.env
          DESTINATION /etc/quillmark COMPONENT tracker)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/tracker.conf
          DESTINATION /etc/quillmark PERMISSIONS OWNER_READ OWNER_WRITE COMPONENT tracker)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/quillmark COMPONENT tracker)
endif()
if(TARGET quillmark-server)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/quillmark-server.service
          DESTINATION lib/systemd/system COMPONENT server)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/server.env
          DESTINATION /etc/quillmark COMPONENT server)
  # The unit's documentation link and how to add the first user.
  install(FILES ${PROJECT_SOURCE_DIR}/server/README.md ${PROJECT_SOURCE_DIR}/server/API.md
                ${PROJECT_SOURCE_DIR}/packaging/deb/server/README.Debian
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/quillmark-server COMPONENT server)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillmark)
set(CPACK_PACKAGE_VENDOR "quillmark")
set(CPACK_PACKAGE_CONTACT "quillmark developers <dev@quillmark.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Process and file activity tracker")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_TRACKER_PACKAGE_NAME quillmark)
set(CPACK_DEBIAN_TRACKER_PACKAGE_SECTION utils)
set(CPACK_COMPONENT_TRACKER_DESCRIPTION
    "quillmark tracker: follows processes matching a pattern and the files they read and write")
set(CPACK_DEBIAN_SERVER_PACKAGE_NAME quillmark-server)
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION net)
set(CPACK_COMPONENT_SERVER_DESCRIPTION
    "quillmark reference tracking server: sessions, event store, query API and web app")
# Files under /etc are conffiles: an upgrade keeps the administrator's edits.
set(CPACK_DEBIAN_TRACKER_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/deb/tracker/conffiles)
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/deb/server/conffiles
                                              ${PROJECT_SOURCE_DIR}/packaging/deb/server/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_COMPONENTS_ALL tracker server)
include(CPack)
