# Run by the target docs before Doxygen: every public header must carry a
# file comment ("/// @file"), without which Doxygen would leave the whole
# header out of the reference, and out of its warnings about undocumented
# symbols.
#
# usage: cmake -DHEADER_DIR=<dir> -P check_headers.cmake
file(GLOB headers ${HEADER_DIR}/*.h)
if(NOT headers)
  message(FATAL_ERROR "no public headers in ${HEADER_DIR}")
endif()
set(missing "")
foreach(h ${headers})
  file(STRINGS ${h} filecomment REGEX "^/// @file$")
  if(NOT filecomment)
    list(APPEND missing ${h})
  endif()
endforeach()
if(missing)
  list(JOIN missing "\n  " missing)
  message(FATAL_ERROR "public headers without a \"/// @file\" comment:\n  ${missing}")
endif()
