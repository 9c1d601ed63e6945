# Compiles a one-line source that includes a header of FOLDER with exactly the
# command the build uses for TARGET's own sources (from compile_commands.json),
# and checks that the header is seen (EXPECT=visible) or that the include
# fails because the header is not there (EXPECT=hidden).
#   cmake -DBINARY_DIR=... -DSOURCE_DIR=... -DTARGET=... -DFOLDER=... -DEXPECT=... -P layering_probe.cmake
foreach(variable BINARY_DIR SOURCE_DIR TARGET FOLDER EXPECT)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "layering_probe.cmake needs -D${variable}=...")
  endif()
endforeach()

# Any header of the folder will do; one that exists, so that a hidden one
# fails for what the include root holds, not for a name that went away.
file(GLOB headers RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/${FOLDER}/*.h")
list(SORT headers)
if(NOT headers)
  message(FATAL_ERROR "${FOLDER}/ holds no header to include")
endif()
list(GET headers 0 header)

# The command of one of the target's sources: the compile writes its object
# below CMakeFiles/<target>.dir/.
file(STRINGS "${BINARY_DIR}/compile_commands.json" command_lines REGEX "^ *\"command\": ")
set(command "")
foreach(line IN LISTS command_lines)
  string(FIND "${line}" "CMakeFiles/${TARGET}.dir/" at)
  if(at GREATER -1)
    string(REGEX REPLACE ",$" "" line "${line}")
    string(JSON command GET "{${line}}" command)
    break()
  endif()
endforeach()
if(command STREQUAL "")
  message(FATAL_ERROR "compile_commands.json has no compile of ${TARGET}'s sources")
endif()

set(probe_dir "${BINARY_DIR}/layering_probes/${TARGET}-${FOLDER}")
string(REPLACE "/" "_" probe_dir "${probe_dir}")
set(probe_dir "${BINARY_DIR}/layering_probes/${probe_dir}")
file(MAKE_DIRECTORY "${probe_dir}")
set(probe "${probe_dir}/probe.cc")
file(WRITE "${probe}" "#include \"${header}\"\n")

# The same compiler and flags; only the source, and no object or dependency file.
separate_arguments(arguments UNIX_COMMAND "${command}")
set(probe_command "")
set(skip_next OFF)
foreach(argument IN LISTS arguments)
  if(skip_next)
    set(skip_next OFF)
  elseif(argument MATCHES "^-(o|c|MT|MF|MQ)$")
    set(skip_next ON)
  elseif(NOT argument MATCHES "^-MM?D$")
    list(APPEND probe_command "${argument}")
  endif()
endforeach()
list(APPEND probe_command -fsyntax-only "${probe}")

execute_process(COMMAND ${probe_command} WORKING_DIRECTORY "${BINARY_DIR}"
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
string(REPLACE "." "\\." header_pattern "${header}")
if(EXPECT STREQUAL "visible")
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${TARGET} may include ${header}, but its compile fails:\n${output}")
  endif()
elseif(EXPECT STREQUAL "hidden")
  if(status EQUAL 0)
    message(FATAL_ERROR "${TARGET} must not see ${FOLDER}/, but ${header} compiles in it")
  endif()
  if(NOT output MATCHES "${header_pattern}: No such file or directory|'${header_pattern}' file not found")
    message(FATAL_ERROR "${TARGET}'s include of ${header} fails for another reason than not seeing it:\n${output}")
  endif()
else()
  message(FATAL_ERROR "EXPECT is visible or hidden, not ${EXPECT}")
endif()
message(STATUS "${TARGET}: ${header} is ${EXPECT}")
