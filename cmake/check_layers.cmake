# check_layers.cmake - the layering of the C++ tree, run as the test `layering` (cmake -P).
#
# Layers from the bottom: core, then the methods fit, lut and regularized, then api, then records. A file
# may include headers of its own layer and of layers below it only: core/ nothing above it (Eigen, the
# standard library and include/orvex.h besides itself), the methods nothing of api/ or records/ (and no
# other method's headers except the core's), api/ nothing of records/. The `extern "C"` definitions of the
# library live in api/ and records/ only. Fails with one line per offence.
cmake_minimum_required(VERSION 3.19)
if(NOT ORVEX_SOURCE_DIR)
  message(FATAL_ERROR "pass -DORVEX_SOURCE_DIR=<source tree>")
endif()

# The folders each layer may include from (its own included).
set(allowed_core core)
set(allowed_fit core fit)
set(allowed_lut core lut)
set(allowed_regularized core regularized)
set(allowed_api core fit lut regularized api)
set(allowed_records core fit lut regularized api records)
set(layers core fit lut regularized api records)
set(project_folders ${layers} tests fuzz bench)

set(offences "")
foreach(layer IN LISTS layers)
  file(GLOB files ${ORVEX_SOURCE_DIR}/${layer}/*.cpp ${ORVEX_SOURCE_DIR}/${layer}/*.hpp)
  foreach(file IN LISTS files)
    file(RELATIVE_PATH name ${ORVEX_SOURCE_DIR} ${file})
    file(STRINGS ${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" header "${line}")
      if(header STREQUAL "orvex.h")
        continue()
      endif()
      if(NOT header MATCHES "^([a-z_]+)/")
        list(APPEND offences "${name}: include \"${header}\" names no layer folder")
        continue()
      endif()
      set(folder ${CMAKE_MATCH_1})
      if(NOT folder IN_LIST allowed_${layer})
        list(APPEND offences "${name}: includes ${header}, from a layer that ${layer}/ may not use")
      endif()
    endforeach()
    # extern "C" outside a comment, in a layer that has no entry points.
    if(NOT layer STREQUAL "api" AND NOT layer STREQUAL "records")
      file(STRINGS ${file} linkage REGEX "extern[ \t]+\"C\"")
      foreach(line IN LISTS linkage)
        if(NOT line MATCHES "^[ \t]*//")
          list(APPEND offences "${name}: extern \"C\" outside api/ and records/")
        endif()
      endforeach()
    endif()
  endforeach()
endforeach()

# No source of the library outside the layer folders (the old folders must not come back).
file(GLOB stray LIST_DIRECTORIES false ${ORVEX_SOURCE_DIR}/*/*.cpp ${ORVEX_SOURCE_DIR}/*/*.hpp)
foreach(file IN LISTS stray)
  file(RELATIVE_PATH name ${ORVEX_SOURCE_DIR} ${file})
  string(REGEX REPLACE "/.*" "" folder "${name}")
  if(NOT folder IN_LIST project_folders)
    list(APPEND offences "${name}: a C++ source outside the layer folders")
  endif()
endforeach()

if(offences)
  list(JOIN offences "\n  " text)
  message(FATAL_ERROR "layering broken:\n  ${text}")
endif()
message(STATUS "layering: every include points down, extern \"C\" only in api/ and records/")
