# How the layer table (cmake/layers.cmake) is made to hold: each row's target
# gets an include root of its own in the build tree, holding a link to each
# folder of its row, in place of the source root.

# Records one row of the table: the target and the folders its sources may
# include from; OPTIONAL first when some builds do not make the target.
function(talven_layer target)
  set(folders ${ARGN})
  set(optional OFF)
  if(folders AND "${ARGV1}" STREQUAL "OPTIONAL")
    list(POP_FRONT folders)
    set(optional ON)
  endif()
  if(NOT folders)
    message(FATAL_ERROR "The layer table's row for ${target} names no folder")
  endif()
  foreach(folder IN LISTS folders)
    if(NOT IS_DIRECTORY "${CMAKE_SOURCE_DIR}/${folder}")
      message(FATAL_ERROR "The layer table's row for ${target} names ${folder}, which is no folder of the source tree")
    endif()
  endforeach()
  get_property(rows GLOBAL PROPERTY TALVEN_LAYERED_TARGETS)
  if(target IN_LIST rows)
    message(FATAL_ERROR "The layer table has a second row for ${target}")
  endif()
  set_property(GLOBAL APPEND PROPERTY TALVEN_LAYERED_TARGETS ${target})
  set_property(GLOBAL PROPERTY TALVEN_LAYER_FOLDERS_${target} ${folders})
  set_property(GLOBAL PROPERTY TALVEN_LAYER_OPTIONAL_${target} ${optional})
endfunction()

# Gives every row's target its include root, once all targets exist. The
# root's own sources see the root alone; a target that links it and is no row
# itself (a suite, a benchmark) sees it too, while a row's target sees only its
# own row, whatever it links, so a link never widens what a layer may include.
function(talven_apply_layers)
  get_property(targets GLOBAL PROPERTY TALVEN_LAYERED_TARGETS)
  foreach(target IN LISTS targets)
    get_property(folders GLOBAL PROPERTY TALVEN_LAYER_FOLDERS_${target})
    get_property(optional GLOBAL PROPERTY TALVEN_LAYER_OPTIONAL_${target})
    if(NOT TARGET ${target})
      if(NOT optional)
        message(FATAL_ERROR "The layer table names ${target}, which no CMakeLists defines")
      endif()
      continue()
    endif()
    # A root is named after what it holds, so a row that changes gets a fresh
    # one and a folder taken out of a row is never left behind in it.
    string(MD5 row_digest "${folders}")
    string(SUBSTRING "${row_digest}" 0 12 row_digest)
    set(root "${CMAKE_BINARY_DIR}/include_roots/${target}-${row_digest}")
    foreach(folder IN LISTS folders)
      set(link "${root}/${folder}")
      if(NOT IS_SYMLINK "${link}")
        get_filename_component(parent "${link}" DIRECTORY)
        file(MAKE_DIRECTORY "${parent}")
        file(CREATE_LINK "${CMAKE_SOURCE_DIR}/${folder}" "${link}" SYMBOLIC)
      endif()
    endforeach()
    set_property(TARGET ${target} PROPERTY TALVEN_LAYERED ON)
    get_target_property(type ${target} TYPE)
    # Evaluated for the target that links this one.
    set(for_consumers "$<$<NOT:$<BOOL:$<TARGET_PROPERTY:TALVEN_LAYERED>>>:${root}>")
    if(type STREQUAL "INTERFACE_LIBRARY")
      target_include_directories(${target} INTERFACE "${for_consumers}")
    else()
      target_include_directories(${target} PRIVATE "${root}" INTERFACE "${for_consumers}")
    endif()
  endforeach()
endfunction()
