# The install tree: programs in bin, the private libraries (conduit, sync
# host library, libinstaide.so, plug-ins) in lib/.../corvane, data in
# share/corvane. Programs and libraries find each other relative to
# themselves ($ORIGIN), so nothing absolute is compiled in.
include(GNUInstallDirs)

set(CORVANE_INSTALL_PKGLIBDIR ${CMAKE_INSTALL_LIBDIR}/corvane)
set(CORVANE_INSTALL_PLUGINDIR ${CORVANE_INSTALL_PKGLIBDIR}/plugins)
set(CORVANE_INSTALL_PKGDATADIR ${CMAKE_INSTALL_DATADIR}/corvane)

file(RELATIVE_PATH CORVANE_REL_BIN_TO_PKGLIB /p/${CMAKE_INSTALL_BINDIR} /p/${CORVANE_INSTALL_PKGLIBDIR})
file(RELATIVE_PATH CORVANE_REL_BIN_TO_DATA /p/${CMAKE_INSTALL_BINDIR} /p/${CORVANE_INSTALL_PKGDATADIR})
file(RELATIVE_PATH CORVANE_REL_PKGLIB_TO_DATA /p/${CORVANE_INSTALL_PKGLIBDIR} /p/${CORVANE_INSTALL_PKGDATADIR})

# Installed executables look for the private libraries beside them; the
# build tree keeps its own absolute paths until installation rewrites them.
set(CMAKE_INSTALL_RPATH "$ORIGIN/${CORVANE_REL_BIN_TO_PKGLIB}")

set(CORVANE_GENERATED_INCLUDE ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_CURRENT_LIST_DIR}/InstallLayout.h.in
  ${CORVANE_GENERATED_INCLUDE}/corvane/InstallLayout.h @ONLY)
# corvane_program: what every program links for its command line (CLI11)
# and the install layout.
add_library(corvane_program INTERFACE)
target_include_directories(corvane_program INTERFACE ${CORVANE_GENERATED_INCLUDE}
  ${CMAKE_CURRENT_LIST_DIR}/include)
find_package(CLI11 CONFIG QUIET)
if(NOT TARGET CLI11::CLI11)
  message(FATAL_ERROR "CLI11 is missing: install libcli11-dev (scripts/bootstrap does)")
endif()
target_link_libraries(corvane_program INTERFACE CLI11::CLI11)

# corvane_build_relative(<var> <from-dir> <to-path>): the path of a build
# tree file relative to the build directory of a program, a fallback the
# program tries after the installed place.
function(corvane_build_relative var from to)
  file(RELATIVE_PATH rel ${from} ${to})
  set(${var} ${rel} PARENT_SCOPE)
endfunction()
