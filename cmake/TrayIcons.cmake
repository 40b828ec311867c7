# The tray's PNG icons: drawn at build time by torvex-tray-icons and compiled
# into torvex_tray_icons, which the application library links.
find_package(PNG REQUIRED)
add_executable(torvex-tray-icons ${CMAKE_SOURCE_DIR}/app/src/tray/icon_tool/main.cpp)
target_link_libraries(torvex-tray-icons PRIVATE PNG::PNG)
set(torvex_tray_icons_src "${CMAKE_BINARY_DIR}/generated/tray_icons.cpp")
add_custom_command(OUTPUT "${torvex_tray_icons_src}"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_BINARY_DIR}/generated"
  COMMAND torvex-tray-icons "${torvex_tray_icons_src}"
  DEPENDS torvex-tray-icons
  COMMENT "Drawing the tray icons")
add_library(torvex_tray_icons STATIC "${torvex_tray_icons_src}")
target_include_directories(torvex_tray_icons PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(torvex_desktop_lib PUBLIC torvex_tray_icons PNG::PNG)
