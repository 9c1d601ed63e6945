# Runs at install time, so that the desktop entry starts the host at the
# prefix actually installed to (`cmake --install --prefix`, CPack's staging
# prefix), not the one configured. Set by the install rule that includes it:
#   TALVEN_DESKTOP_ENTRY_TEMPLATE  the entry with @TALVEN_DESKTOP_EXEC@ and @TALVEN_APP_ID@
#   TALVEN_DESKTOP_ENTRY_WORK      a directory of the build tree for the written entry
#   TALVEN_APP_ID                  the application identifier, the entry's name
#   TALVEN_INSTALL_BINDIR          the programs' directory, relative to the prefix or absolute
#   TALVEN_INSTALL_DATADIR         the data directory, the same way
# and, for an entry other than the application's own:
#   TALVEN_DESKTOP_ENTRY_FILE_NAME the entry's file name (default: <TALVEN_APP_ID>.desktop)
#   TALVEN_INSTALL_SYSCONFDIR      when set, the entry is an autostart entry and goes to
#                                  <this directory>/xdg/autostart, where sessions look

# The desktop entry specification's Exec quoting: an argument with a reserved
# character is quoted whole, and inside the quotes ", `, $ and \ take a
# backslash; a literal % is %%. The value is a string as well, whose own
# escape doubles every backslash after that.
function(talven_desktop_exec_argument out argument)
  if(argument MATCHES "[\n\r\t]")
    message(FATAL_ERROR "a desktop entry cannot start a program whose path holds a line break or tab: ${argument}")
  endif()
  string(REPLACE "%" "%%" quoted "${argument}")
  if(quoted MATCHES "[] \"'\\\\><~|&;$*?#()`[]")
    string(REPLACE "\\" "\\\\" quoted "${quoted}")
    string(REPLACE "\"" "\\\"" quoted "${quoted}")
    string(REPLACE "`" "\\`" quoted "${quoted}")
    string(REPLACE "$" "\\$" quoted "${quoted}")
    set(quoted "\"${quoted}\"")
  endif()
  string(REPLACE "\\" "\\\\" quoted "${quoted}")
  set(${out} "${quoted}" PARENT_SCOPE)
endfunction()

function(talven_install_path out directory)
  if(IS_ABSOLUTE "${directory}")
    set(${out} "${directory}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${directory}" PARENT_SCOPE)
  endif()
endfunction()

# The configuration directory as GNUInstallDirs places it: /etc for the
# prefix /usr (a package's), <prefix>/etc otherwise.
function(talven_install_sysconf_path out directory)
  if(NOT IS_ABSOLUTE "${directory}" AND CMAKE_INSTALL_PREFIX MATCHES "^/usr/*$")
    set(${out} "/${directory}" PARENT_SCOPE)
  else()
    talven_install_path(path "${directory}")
    set(${out} "${path}" PARENT_SCOPE)
  endif()
endfunction()

talven_install_path(_talven_bindir "${TALVEN_INSTALL_BINDIR}")
talven_install_path(_talven_datadir "${TALVEN_INSTALL_DATADIR}")
talven_desktop_exec_argument(TALVEN_DESKTOP_EXEC "${_talven_bindir}/talven-host")
# TryExec is a plain string value: only the key file's own escape applies.
string(REPLACE "\\" "\\\\" TALVEN_DESKTOP_TRY_EXEC "${_talven_bindir}/talven-host")
set(_talven_entry_name "${TALVEN_APP_ID}.desktop")
if(TALVEN_DESKTOP_ENTRY_FILE_NAME)
  set(_talven_entry_name "${TALVEN_DESKTOP_ENTRY_FILE_NAME}")
endif()
if(DEFINED TALVEN_INSTALL_SYSCONFDIR)
  talven_install_sysconf_path(_talven_sysconfdir "${TALVEN_INSTALL_SYSCONFDIR}")
  set(_talven_entry_directory "${_talven_sysconfdir}/xdg/autostart")
else()
  set(_talven_entry_directory "${_talven_datadir}/applications")
endif()
configure_file("${TALVEN_DESKTOP_ENTRY_TEMPLATE}" "${TALVEN_DESKTOP_ENTRY_WORK}/${_talven_entry_name}" @ONLY)
file(INSTALL DESTINATION "${_talven_entry_directory}" TYPE FILE
     FILES "${TALVEN_DESKTOP_ENTRY_WORK}/${_talven_entry_name}")
# Every install rule's code runs in one scope: the next entry starts afresh.
unset(TALVEN_DESKTOP_ENTRY_FILE_NAME)
unset(TALVEN_INSTALL_SYSCONFDIR)
