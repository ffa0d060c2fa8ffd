# The Windows installer: an MSI built with wixl and msibuild (Debian's msitools) from
# packaging/windows, holding quillmark.exe, the sample tracker.conf and docs/windows.md (the text
# between its "windows" markers). Target "msi", part of the default build when wixl is there.
find_program(QM_WIXL wixl)
if(NOT QM_WIXL OR NOT TARGET quillmark)
  message(STATUS "wixl not found: no MSI")
  return()
endif()
set(QM_MSI ${CMAKE_BINARY_DIR}/quillmark-${PROJECT_VERSION}-x64.msi CACHE INTERNAL "")
set(_readme ${CMAKE_BINARY_DIR}/README-windows.txt)
# wixl reads the files' paths relative to the folder it runs in (absolute paths are refused).
add_custom_command(
  OUTPUT ${QM_MSI}
  COMMAND ${CMAKE_COMMAND} -DREADME=${PROJECT_SOURCE_DIR}/docs/windows.md -DOUT=${_readme}
          -P ${PROJECT_SOURCE_DIR}/cmake/ReadmeSection.cmake
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/packaging/windows/tracker.conf
          ${CMAKE_BINARY_DIR}/tracker.conf.sample
  COMMAND ${PROJECT_SOURCE_DIR}/packaging/windows/build-msi.sh ${PROJECT_VERSION}
          src/entry/quillmark.exe tracker.conf.sample README-windows.txt ${QM_MSI}
  DEPENDS quillmark ${PROJECT_SOURCE_DIR}/packaging/windows/quillmark.wxs
          ${PROJECT_SOURCE_DIR}/packaging/windows/build-msi.sh
          ${PROJECT_SOURCE_DIR}/packaging/windows/tracker.conf ${PROJECT_SOURCE_DIR}/docs/windows.md
          ${PROJECT_SOURCE_DIR}/cmake/ReadmeSection.cmake
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
  COMMENT "Building the MSI"
  VERBATIM)
add_custom_target(msi ALL DEPENDS ${QM_MSI})
