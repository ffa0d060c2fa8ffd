# The tracker window: the browser side (SimpleApp, SimpleHandler, the window entry) as the static
# library quillmark_gui, and the page bridge as a web-process extension module that WebKit's own
# web processes load. Nothing here is built unless QM_BUILD_GUI is on.
if(NOT QM_BUILD_GUI)
  return()
endif()

pkg_check_modules(QM_WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1 gtk+-3.0)
pkg_check_modules(QM_WEBEXT REQUIRED IMPORTED_TARGET webkit2gtk-web-extension-4.1)

# The folder, beside an executable, that holds the extension module. The window points WebKit at
# it at start-up; WebKit loads every module found there, so it holds ours alone.
set(QM_WEBEXT_DIR_NAME "quillmark-webext" CACHE INTERNAL "Folder beside the executable holding the page bridge")

file(GLOB QM_GUI_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/browser/*.cpp)
add_library(quillmark_gui STATIC ${QM_GUI_SOURCES})
target_include_directories(quillmark_gui PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_definitions(quillmark_gui PRIVATE QM_WEBEXT_DIR_NAME="${QM_WEBEXT_DIR_NAME}")
target_link_libraries(quillmark_gui PUBLIC quillmark_core PkgConfig::QM_WEBKIT)

# The extension runs inside the web process: it carries the few common sources it logs and escapes
# with, compiled position-independent, instead of the tracking core.
file(GLOB QM_WEBEXT_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/renderer/*.cpp)
add_library(quillmark_webext MODULE
  ${QM_WEBEXT_SOURCES}
  ${CMAKE_CURRENT_SOURCE_DIR}/common/DebugLog.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/common/LogWriter.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/common/JsonEscape.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/platform/ClockOverride.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/platform/linux/PlatformLinux.cpp)
target_include_directories(quillmark_webext PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(quillmark_webext PRIVATE PkgConfig::QM_WEBEXT Threads::Threads)
set_target_properties(quillmark_webext PROPERTIES
  PREFIX "lib" OUTPUT_NAME "quillmark-webext"
  CXX_VISIBILITY_PRESET hidden
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/webext)
# Whoever links the window also gets the module built.
add_dependencies(quillmark_gui quillmark_webext)

# quillmark_place_web_extension(TARGET): copies the module into the extension folder beside the
# executable TARGET after each build of it. Call it in the folder that defines TARGET.
function(quillmark_place_web_extension target)
  add_dependencies(${target} quillmark_webext)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E make_directory $<TARGET_FILE_DIR:${target}>/${QM_WEBEXT_DIR_NAME}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:quillmark_webext>
            $<TARGET_FILE_DIR:${target}>/${QM_WEBEXT_DIR_NAME}/
    VERBATIM)
endfunction()

# The `quillmark` executable is defined in entry/, after this file; once it exists, the module is
# copied beside it whenever the module is rebuilt (a custom command can only hang on a target of
# this folder); installed, it lives in <prefix>/lib/quillmark.
function(_quillmark_place_for_main)
  if(TARGET quillmark)
    add_custom_command(TARGET quillmark_webext POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E make_directory $<TARGET_FILE_DIR:quillmark>/${QM_WEBEXT_DIR_NAME}
      COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:quillmark_webext>
              $<TARGET_FILE_DIR:quillmark>/${QM_WEBEXT_DIR_NAME}/
      VERBATIM)
    install(TARGETS quillmark_webext LIBRARY DESTINATION lib/quillmark COMPONENT tracker)
  endif()
endfunction()
include(GNUInstallDirs)
cmake_language(DEFER CALL _quillmark_place_for_main)
