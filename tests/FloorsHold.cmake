# The source folders are floors, lowest first; a file includes headers of its own floor or lower
# ones only, so that a lower floor builds, and can be read, without what stands on it. Fails
# naming every include that reaches up a floor.
#
#   cmake -DSOURCE=<project root> -P FloorsHold.cmake
cmake_minimum_required(VERSION 3.25)

set(ZQ_FLOORS platform common formats ZQScsiTape MediaFileSystem DataMover2 DR tape_catalog hostkit)
# The top floor: each of these stands on every floor above, none on another, except that the
# tests and fuzz targets of a tool include that tool's headers (the example host makes their media).
set(ZQ_TOP tools bench fuzz tests)

function(zq_floor_rank folder out)
  list(FIND ZQ_FLOORS "${folder}" rank)
  if(rank EQUAL -1)
    list(FIND ZQ_TOP "${folder}" top)
    if(NOT top EQUAL -1)
      list(LENGTH ZQ_FLOORS rank)
    endif()
  endif()
  set(${out} ${rank} PARENT_SCOPE)
endfunction()

if(NOT IS_DIRECTORY "${SOURCE}")
  message(FATAL_ERROR "SOURCE is not a folder: '${SOURCE}'")
endif()

set(faults "")
set(files_read 0)
foreach(folder IN LISTS ZQ_FLOORS ZQ_TOP)
  file(GLOB_RECURSE sources RELATIVE "${SOURCE}"
       "${SOURCE}/${folder}/*.h" "${SOURCE}/${folder}/*.hpp"
       "${SOURCE}/${folder}/*.cpp" "${SOURCE}/${folder}/*.cc")
  zq_floor_rank(${folder} own)
  foreach(src IN LISTS sources)
    math(EXPR files_read "${files_read} + 1")
    file(STRINGS "${SOURCE}/${src}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*$" "\\1" header "${line}")
      string(REGEX MATCH "^[^/]+" top "${header}")
      if(top STREQUAL header)
        continue()  # beside the file itself
      endif()
      zq_floor_rank("${top}" rank)
      if(rank EQUAL -1)
        continue()  # not one of ours
      endif()
      if(rank GREATER own)
        list(APPEND faults "${src} includes ${header}: ${top} stands above ${folder}")
      elseif(rank EQUAL own AND NOT top STREQUAL folder
             AND NOT ((folder STREQUAL "tests" OR folder STREQUAL "fuzz") AND top STREQUAL "tools"))
        list(APPEND faults "${src} includes ${header}: ${top} and ${folder} are both on the top floor")
      endif()
    endforeach()
  endforeach()
endforeach()

if(files_read EQUAL 0)
  message(FATAL_ERROR "no source files under '${SOURCE}'")
endif()
if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "includes that reach up a floor:\n  ${text}")
endif()
message(STATUS "${files_read} files, every include on its own floor or lower")
