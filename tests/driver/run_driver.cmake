# Builds a program with duverovo3-cc and runs it:
#   cmake -DDRIVER=<duverovo3-cc> -DOUT=<program> -DARGS=<a|b|...> [-DPASS=<regex>]
#         [-DBUILD_FAILS=<regex>] -P run_driver.cmake
# ARGS are the driver's arguments separated by '|'. PASS must match the
# program's output (and it must exit 0); with BUILD_FAILS the build must
# fail with a message matching it.
string(REPLACE "|" ";" args "${ARGS}")
execute_process(COMMAND ${DRIVER} ${args} -o ${OUT} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(DEFINED BUILD_FAILS)
  if(rc EQUAL 0)
    message(FATAL_ERROR "the build succeeded; expected a failure matching '${BUILD_FAILS}'")
  endif()
  if(NOT err MATCHES "${BUILD_FAILS}")
    message(FATAL_ERROR "the build failed without the expected message '${BUILD_FAILS}':\n${err}")
  endif()
  message(STATUS "failed as expected: ${err}")
  return()
endif()
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "build failed (${rc}):\n${out}${err}")
endif()
if(err MATCHES "warning")
  message(FATAL_ERROR "the build warned:\n${err}")
endif()
execute_process(COMMAND ${OUT} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT out MATCHES "${PASS}")
  message(FATAL_ERROR "${OUT} exited with ${rc}:\n${out}${err}")
endif()
message(STATUS "${out}")
