# Runs during `cmake --install`, after the desktop entry: for a system-wide install, writes the polkit
# action that pkexec shows when the program asks for the administrator to install an update. pkexec picks
# the action whose exec.path is the program it runs (and whose exec.argv1 is its first argument), so the
# prompt names the product and what it is about to do; without the file pkexec's default prompt still works.
#
# System-wide means: staged for a package (DESTDIR set), or a prefix outside the home of whoever installs.
# A per-user install needs no prompt (the user can replace the bundle), so it writes nothing outside its
# prefix. The actions folder is KORVANTA_POLKIT_ACTIONS_DIR, which the environment may override at install
# time (tests do, to keep the machine's own folder untouched).
#
# Set by the install rule: KORVANTA_POLKIT_TEMPLATE, KORVANTA_POLKIT_ACTION_ID, KORVANTA_POLKIT_ACTIONS_DIR,
# KORVANTA_PRIVILEGED_STEP_ARGUMENT, KORVANTA_APP_NAME, KORVANTA_ICON_NAME; from the desktop entry's step:
# `executable`, the installed executable's real path.

set(actions_dir "${KORVANTA_POLKIT_ACTIONS_DIR}")
if(NOT "$ENV{KORVANTA_POLKIT_ACTIONS_DIR}" STREQUAL "")
  set(actions_dir "$ENV{KORVANTA_POLKIT_ACTIONS_DIR}")
endif()

set(system_wide TRUE)
if("$ENV{DESTDIR}" STREQUAL "" AND NOT "$ENV{HOME}" STREQUAL "")
  file(REAL_PATH "$ENV{HOME}" home)
  string(FIND "${executable}/" "${home}/" at)
  if(at EQUAL 0 AND NOT home STREQUAL "/")
    set(system_wide FALSE)
  endif()
endif()

if(system_wide)
  set(KORVANTA_POLKIT_EXEC_PATH "${executable}")
  set(action "${actions_dir}/${KORVANTA_POLKIT_ACTION_ID}.policy")
  message(STATUS "Installing: $ENV{DESTDIR}${action}")
  # Folders it makes are nobody's to change but their owner's, whatever the installer's umask.
  set(folder "$ENV{DESTDIR}${actions_dir}")
  set(missing "")
  while(NOT EXISTS "${folder}")
    list(PREPEND missing "${folder}")
    get_filename_component(folder "${folder}" DIRECTORY)
  endwhile()
  foreach(folder IN LISTS missing)
    file(MAKE_DIRECTORY "${folder}")
    file(CHMOD "${folder}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                       WORLD_READ WORLD_EXECUTE)
  endforeach()
  configure_file("${KORVANTA_POLKIT_TEMPLATE}" "$ENV{DESTDIR}${action}" @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${action}")
endif()
