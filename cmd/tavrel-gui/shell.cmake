# The program tavrel-gui: the bridge, the window shell and the tray composed,
# with the page files of frontend/ compiled in.
include(${CMAKE_SOURCE_DIR}/internal/gui/shell/gresource.cmake)

tavrel_program(NAME tavrel-gui SOURCES main.cpp
  DEPS tavrel_cmd_tavrel_gui tavrel_gui_shell tavrel_gui_tray tavrel_clientprofile tavrel_gui_projectionmirror
    tavrel_messagerender tavrel_ipcclient tavrel_gui_platform tavrel_gui_clientactivation)
tavrel_gui_page_resources(TARGET tavrel-gui NAME tavrel_gui_pages)
