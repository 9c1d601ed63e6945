# Runs at install time, so that the desktop entry starts the host at the
# prefix actually installed to (`cmake --install --prefix`, CPack's staging
# prefix), not the one configured. Set by the install rule that includes it:
#   TALVEN_DESKTOP_ENTRY_TEMPLATE  the entry with @TALVEN_DESKTOP_EXEC@ and @TALVEN_APP_ID@
#   TALVEN_DESKTOP_ENTRY_WORK      a directory of the build tree for the written entry
#   TALVEN_APP_ID                  the application identifier, the entry's name
#   TALVEN_INSTALL_BINDIR          the programs' directory, relative to the prefix or absolute
#   TALVEN_INSTALL_DATADIR         the data directory, the same way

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

talven_install_path(_talven_bindir "${TALVEN_INSTALL_BINDIR}")
talven_install_path(_talven_datadir "${TALVEN_INSTALL_DATADIR}")
talven_desktop_exec_argument(TALVEN_DESKTOP_EXEC "${_talven_bindir}/talven-host")
configure_file("${TALVEN_DESKTOP_ENTRY_TEMPLATE}" "${TALVEN_DESKTOP_ENTRY_WORK}/${TALVEN_APP_ID}.desktop" @ONLY)
file(INSTALL DESTINATION "${_talven_datadir}/applications" TYPE FILE
     FILES "${TALVEN_DESKTOP_ENTRY_WORK}/${TALVEN_APP_ID}.desktop")
