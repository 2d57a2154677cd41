# The program tavrel-gui: the bridge, the window shell and the tray composed,
# with the page files of frontend/ compiled in.
include(${CMAKE_SOURCE_DIR}/internal/gui/shell/gresource.cmake)

tavrel_program(NAME tavrel-gui SOURCES main.cpp
  DEPS tavrel_cmd_tavrel_gui tavrel_gui_shell tavrel_gui_tray tavrel_clientprofile tavrel_gui_projectionmirror
    tavrel_messagerender tavrel_ipcclient)
# Every file under frontend/ is a page file but the pages' tests, their
# packages and build files.
tavrel_gui_resources(TARGET tavrel-gui NAME tavrel_gui_pages DIR ${CMAKE_CURRENT_SOURCE_DIR}/frontend PREFIX /tavrel/app
  EXCLUDE "^test/" "^node_modules/" "^package\\.json$" "^package-lock\\.json$" "^frontend\\.cmake$")
