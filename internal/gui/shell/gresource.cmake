# tavrel_gui_resources(TARGET target NAME c_name DIR folder PREFIX /path
#                      [EXCLUDE relative-path-regex ...])
# Compiles every file under DIR (less the excluded ones) into a GResource
# bundle at PREFIX and links it into TARGET, an executable: the generated
# source registers the bundle when the program starts, so it must not sit in
# a static library, whose linker would drop an object nothing names.
include_guard(GLOBAL)

find_program(TAVREL_GLIB_COMPILE_RESOURCES glib-compile-resources REQUIRED)

function(tavrel_gui_resources)
  cmake_parse_arguments(R "" "TARGET;NAME;DIR;PREFIX" "EXCLUDE" ${ARGN})
  file(GLOB_RECURSE found CONFIGURE_DEPENDS LIST_DIRECTORIES false RELATIVE ${R_DIR} ${R_DIR}/*)
  list(SORT found)
  set(files "")
  foreach(f IN LISTS found)
    set(keep TRUE)
    foreach(pattern IN LISTS R_EXCLUDE)
      if(f MATCHES "${pattern}")
        set(keep FALSE)
      endif()
    endforeach()
    if(keep)
      list(APPEND files ${f})
    endif()
  endforeach()
  set(xml "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gresources>\n  <gresource prefix=\"${R_PREFIX}\">\n")
  set(deps "")
  foreach(f IN LISTS files)
    string(APPEND xml "    <file>${f}</file>\n")
    list(APPEND deps ${R_DIR}/${f})
  endforeach()
  string(APPEND xml "  </gresource>\n</gresources>\n")
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${R_NAME})
  # Written only when the list changed, so that a configure run alone does
  # not compile the bundle again.
  file(CONFIGURE OUTPUT ${out}.gresource.xml CONTENT "${xml}" @ONLY)
  add_custom_command(
    OUTPUT ${out}.c
    COMMAND ${TAVREL_GLIB_COMPILE_RESOURCES} --sourcedir=${R_DIR} --generate-source --c-name=${R_NAME}
            --target=${out}.c ${out}.gresource.xml
    DEPENDS ${out}.gresource.xml ${deps}
    COMMENT "Compiling the page files of ${R_TARGET}"
    VERBATIM)
  # Generated code: the tree's warnings are not for it.
  set_source_files_properties(${out}.c PROPERTIES GENERATED TRUE COMPILE_OPTIONS "-w" SKIP_PRECOMPILE_HEADERS ON)
  target_sources(${R_TARGET} PRIVATE ${out}.c)
  target_link_libraries(${R_TARGET} PRIVATE PkgConfig::TAVREL_GTK)
endfunction()

# tavrel_gui_page_resources(TARGET target NAME c_name): the desktop program's
# page files (every file under cmd/tavrel-gui/frontend but the pages' tests,
# their packages and build file) at the page prefix.
function(tavrel_gui_page_resources)
  cmake_parse_arguments(R "" "TARGET;NAME" "" ${ARGN})
  tavrel_gui_resources(TARGET ${R_TARGET} NAME ${R_NAME} DIR ${CMAKE_SOURCE_DIR}/cmd/tavrel-gui/frontend PREFIX /tavrel/app
    EXCLUDE "^test/" "^node_modules/" "^package\\.json$" "^package-lock\\.json$" "^frontend\\.cmake$")
endfunction()
