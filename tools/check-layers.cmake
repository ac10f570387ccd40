# Fails when a file includes a header of a component that its own component does not use, directly or
# through the components it uses. Every source folder sits on the include path (the headers are named
# "daemon/http.h" from anywhere), so the compiler alone would let such an include through.
#
#   cmake -DTABLE=<build>/layers/table.cmake -P tools/check-layers.cmake
#
# The table comes from CMakeLists.txt: LAYERS, and for each layer LAYER_<name>_FILES and LAYER_<name>_USES.
cmake_minimum_required(VERSION 3.25)
include(${TABLE})

foreach(layer ${LAYERS})
  foreach(file ${LAYER_${layer}_FILES})
    if(DEFINED owner_${file})
      message(FATAL_ERROR "${file} is in two layers: ${owner_${file}} and ${layer}")
    endif()
    set(owner_${file} ${layer})
  endforeach()
endforeach()

# What a layer may reach: itself and everything below what it uses. A layer found below itself is a cycle,
# which would let two components include each other.
foreach(layer ${LAYERS})
  set(reach "")
  set(todo ${LAYER_${layer}_USES})
  while(todo)
    list(POP_FRONT todo next)
    if(next STREQUAL layer)
      message(FATAL_ERROR "the layers form a cycle through ${layer}")
    endif()
    if(NOT next IN_LIST reach)
      list(APPEND reach ${next})
      list(APPEND todo ${LAYER_${next}_USES})
    endif()
  endwhile()
  set(reach_${layer} ${layer} ${reach})
endforeach()

set(failures "")
foreach(layer ${LAYERS})
  foreach(file ${LAYER_${layer}_FILES})
    if(NOT EXISTS ${file})
      continue()  # generated later in the build
    endif()
    get_filename_component(dir ${file} DIRECTORY)
    file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line ${lines})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*$" "\\1" name "${line}")
      # The compiler's order for quoted names: beside the including file first, then the include roots.
      set(found "")
      foreach(root ${dir} ${LAYER_ROOTS})
        if(EXISTS ${root}/${name})
          get_filename_component(found ${root}/${name} ABSOLUTE)
          break()
        endif()
      endforeach()
      if(NOT found)
        continue()  # not one of ours; the compiler reports it if it is missing
      endif()
      if(NOT DEFINED owner_${found})
        foreach(root ${LAYER_ROOTS})
          string(FIND "${found}" "${root}/" at)
          if(at EQUAL 0)
            list(APPEND failures "${file}: \"${name}\" belongs to no layer (add it to one in CMakeLists.txt)")
          endif()
        endforeach()
        continue()
      endif()
      set(target ${owner_${found}})
      if(NOT target IN_LIST reach_${layer})
        list(APPEND failures "${file}: \"${name}\" is in ${target}, which ${layer} does not use")
      endif()
    endforeach()
  endforeach()
endforeach()

if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "includes across layers:\n  ${text}\n"
    "Include only what the component's layer uses, or declare the use in CMakeLists.txt (USES).")
endif()
