# Builds each layering probe of the build tree BUILD (PROBES: "target|header|builds" or
# "target|header|refused") and fails unless each one came out as its row says: a header
# of the layer's own folder or of a folder below it compiles, one from above is not found.
# A refusal for another reason (a syntax error, a missing library) is no proof and fails.
set(failures 0)
foreach(probe IN LISTS PROBES)
  string(REPLACE "|" ";" fields "${probe}")
  list(GET fields 0 target)
  list(GET fields 1 header)
  list(GET fields 2 expected)
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD} --target ${target}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  string(FIND "${out}" "${header}: No such file or directory" not_found)
  if(expected STREQUAL "builds" AND NOT status EQUAL 0)
    message(SEND_ERROR "${target}: ${header} should build but did not:\n${out}")
    math(EXPR failures "${failures} + 1")
  elseif(expected STREQUAL "refused" AND (status EQUAL 0 OR not_found EQUAL -1))
    message(SEND_ERROR "${target}: ${header} should be refused as not found, but the build said (status ${status}):\n${out}")
    math(EXPR failures "${failures} + 1")
  else()
    message(STATUS "${target}: ${header} ${expected}, as it should")
  endif()
endforeach()
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} layering probe(s) came out wrong")
endif()
