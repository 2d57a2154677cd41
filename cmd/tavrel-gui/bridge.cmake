# The dashboard bridge: the Snapshot and its projection, the GUIService with
# its page calls, the domain messages and the host's texts. Headless (no
# window toolkit), so that tests and the page test host drive it directly.
tavrel_package(NAME cmd_tavrel_gui
  SOURCES client_version.cpp snapshot.cpp snapshot_json.cpp repo_projection.cpp gui_service.cpp page_calls.cpp native_texts.cpp
  PUBLIC_DEPS tavrel_base tavrel_contract tavrel_ipcclient tavrel_gui_app tavrel_gui_projectionmirror
    tavrel_gui_journal tavrel_messagerender
  DEPS tavrel_realmbranding tavrel_runtime)
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/client_version.cpp PROPERTIES
  COMPILE_DEFINITIONS "TAVREL_BUILD_VERSION=\"${PROJECT_VERSION}\"")
