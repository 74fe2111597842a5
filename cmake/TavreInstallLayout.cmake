# Paths that depend on where the package is installed, computed from GNUInstallDirs.
#
# TAVRE_PC_PREFIX, TAVRE_PC_LIBDIR, TAVRE_PC_INCLUDEDIR: for tavre.pc. The prefix is found
# from the .pc file's own folder, so the package still works after `cmake --install
# --prefix` elsewhere or in a DESTDIR staging tree; an absolute libdir or includedir
# given by the packager is used as it is.
#
# TAVRE_INSTALL_RPATH_VALUE: the run path of installed programs. Empty when the library
# lands in a folder the dynamic loader searches anyway (a system library folder such as
# /usr/lib/x86_64-linux-gnu), else $ORIGIN-relative so the tree can be moved.

set(TAVRE_INSTALL_RPATH "auto" CACHE STRING
  "Run path of installed programs: auto (only outside the system library folders), ON, OFF")
set_property(CACHE TAVRE_INSTALL_RPATH PROPERTY STRINGS auto ON OFF)

function(_tavre_under_prefix var dir)
  if(IS_ABSOLUTE "${dir}")
    set(${var} "${dir}" PARENT_SCOPE)
  else()
    set(${var} "\${prefix}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(TAVRE_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  # From <prefix>/<libdir>/pkgconfig back up to <prefix>: one ".." per path element.
  file(RELATIVE_PATH _tavre_up "/_prefix_/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/_prefix_")
  string(REGEX REPLACE "/$" "" _tavre_up "${_tavre_up}")
  set(TAVRE_PC_PREFIX "\${pcfiledir}/${_tavre_up}")
endif()
_tavre_under_prefix(TAVRE_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
_tavre_under_prefix(TAVRE_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")

set(_tavre_system_dirs ${CMAKE_PLATFORM_IMPLICIT_LINK_DIRECTORIES} ${CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES}
  ${CMAKE_C_IMPLICIT_LINK_DIRECTORIES})
list(TRANSFORM _tavre_system_dirs REPLACE "/+$" "")
list(FIND _tavre_system_dirs "${CMAKE_INSTALL_FULL_LIBDIR}" _tavre_system_index)
if(TAVRE_INSTALL_RPATH STREQUAL "auto")
  if(_tavre_system_index EQUAL -1)
    set(_tavre_want_rpath ON)
  else()
    set(_tavre_want_rpath OFF)
  endif()
else()
  set(_tavre_want_rpath ${TAVRE_INSTALL_RPATH})
endif()
if(_tavre_want_rpath)
  file(RELATIVE_PATH _tavre_bin_to_lib "${CMAKE_INSTALL_FULL_BINDIR}" "${CMAKE_INSTALL_FULL_LIBDIR}")
  set(TAVRE_INSTALL_RPATH_VALUE "$ORIGIN/${_tavre_bin_to_lib}")
else()
  set(TAVRE_INSTALL_RPATH_VALUE "")
endif()
