# Runs during `cmake --install`, after the bundle is in place: writes the desktop entry
# <prefix>/share/applications/<identifier>.desktop from desktop_entry.desktop.in.
#
# Its Exec names the bundle's executable by its real path, with no symbolic link anywhere in it: the
# program works out where its bundle is from the path it was started through, and a path through a link
# leaves it unable to update itself. So the prefix is resolved here, at install time, where it will be used:
# with DESTDIR (a staged install, for a package) the path is resolved on this machine as far as it exists
# here, taken to be like the one the package is for.
#
# Set by the install rule (bundle/CMakeLists.txt): KORVANTA_DESKTOP_TEMPLATE, KORVANTA_DESKTOP_FILE,
# KORVANTA_BUNDLE_EXECUTABLE (relative to the prefix), KORVANTA_APP_NAME, KORVANTA_ICON_NAME,
# KORVANTA_WINDOW_CLASS. CMake sets CMAKE_INSTALL_PREFIX (--prefix) and reads DESTDIR from the environment.

# The path with every existing part's symbolic links resolved; a missing tail is appended as it is.
function(korvanta_real_path path out)
  set(existing "${path}")
  set(rest "")
  while(NOT EXISTS "${existing}" AND NOT IS_SYMLINK "${existing}")
    get_filename_component(name "${existing}" NAME)
    get_filename_component(parent "${existing}" DIRECTORY)
    if(parent STREQUAL existing OR parent STREQUAL "")
      break()
    endif()
    set(rest "/${name}${rest}")
    set(existing "${parent}")
  endwhile()
  file(REAL_PATH "${existing}" resolved)
  if(resolved STREQUAL "/")
    set(resolved "")
  endif()
  set(${out} "${resolved}${rest}" PARENT_SCOPE)
endfunction()

# One Exec argument as the Desktop Entry format wants it: quoted when it holds a reserved character (with
# ", `, $ and \ escaped inside the quotes), % doubled; then, as for every string value, \ written \\.
function(korvanta_exec_argument argument out)
  if(argument MATCHES "[\n\r]")
    message(FATAL_ERROR "A desktop entry cannot name a path with a line break: ${argument}")
  endif()
  set(quoted "${argument}")
  if(quoted MATCHES "[ \t\"'\\\\><~|&;$*?#`()]")
    string(REGEX REPLACE "([\"`$\\\\])" "\\\\\\1" quoted "${quoted}")
    set(quoted "\"${quoted}\"")
  endif()
  string(REPLACE "%" "%%" quoted "${quoted}")
  string(REPLACE "\\" "\\\\" quoted "${quoted}")
  set(${out} "${quoted}" PARENT_SCOPE)
endfunction()

get_filename_component(prefix "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
korvanta_real_path("${prefix}/${KORVANTA_BUNDLE_EXECUTABLE}" executable)
if(NOT "$ENV{DESTDIR}" STREQUAL "")
  set(installed "$ENV{DESTDIR}${prefix}/${KORVANTA_BUNDLE_EXECUTABLE}")
else()
  set(installed "${executable}")
endif()
if(NOT EXISTS "${installed}" OR IS_DIRECTORY "${installed}")
  message(FATAL_ERROR "The bundle's executable is not at ${installed}")
endif()
korvanta_exec_argument("${executable}" KORVANTA_DESKTOP_EXEC)
if(executable MATCHES "%")
  # GLib checks that the program exists before expanding %%, so launchers built on it drop the entry.
  message(WARNING "The install path has a percent sign: desktops built on GLib (GNOME and others) will "
                  "not list the desktop entry. Install under a path without one.")
endif()

set(entry "${CMAKE_INSTALL_PREFIX}/share/applications/${KORVANTA_DESKTOP_FILE}")
message(STATUS "Installing: $ENV{DESTDIR}${entry}")
configure_file("${KORVANTA_DESKTOP_TEMPLATE}" "$ENV{DESTDIR}${entry}" @ONLY
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# The list of installed files names them where they are meant to be, without DESTDIR, like CMake's own.
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${entry}")
