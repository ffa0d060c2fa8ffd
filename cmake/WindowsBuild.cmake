# What the Windows build (cmake/mingw-w64-x86_64.cmake) takes from the Debian host: header-only
# libraries and GoogleTest's sources, which are the same for every target. Only their own folders
# are put on the include path, never /usr/include, whose C library headers are the host's.
set(QM_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${QM_HOST_HEADERS})
file(CREATE_LINK /usr/include/nlohmann ${QM_HOST_HEADERS}/nlohmann SYMBOLIC)
if(NOT EXISTS ${QM_HOST_HEADERS}/nlohmann/json.hpp)
  message(FATAL_ERROR "nlohmann-json3-dev is needed (/usr/include/nlohmann)")
endif()
add_library(nlohmann_json INTERFACE)
target_include_directories(nlohmann_json SYSTEM INTERFACE ${QM_HOST_HEADERS})
add_library(nlohmann_json::nlohmann_json ALIAS nlohmann_json)

# The static libxml2 wants this defined by its users and the socket library linked.
find_package(LibXml2 REQUIRED)
set_property(TARGET LibXml2::LibXml2 APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS LIBXML_STATIC)
set_property(TARGET LibXml2::LibXml2 APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32)
# The GUI and the reference server are Linux programs.
set(QM_BUILD_GUI OFF CACHE BOOL "" FORCE)
set(QM_BUILD_SERVER OFF CACHE BOOL "" FORCE)
set(QM_BUILD_BENCH OFF CACHE BOOL "" FORCE)
set(QM_BUILD_FUZZ OFF CACHE BOOL "" FORCE)
