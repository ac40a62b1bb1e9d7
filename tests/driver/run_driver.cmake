# Builds a program with duverovo3-cc and runs it:
#   cmake -DDRIVER=<duverovo3-cc> -DOUT=<program> -DARGS=<a|b|...> [-DPASS=<regex>]
#         [-DSTDERR=<regex>] [-DPRE=<a|b|...>] [-DRUN_ARGS=<a|b|...>] [-DBUILD_FAILS=<regex>]
#         -P run_driver.cmake
# ARGS are the driver's arguments separated by '|', PRE those of a first
# driver run (a separate -c step), RUN_ARGS the program's. PASS must match the program's output
# (and it must exit 0), STDERR its error output; with BUILD_FAILS the build
# must fail with a message matching it.
if(DEFINED PRE)
  string(REPLACE "|" ";" pre "${PRE}")
  execute_process(COMMAND ${DRIVER} ${pre} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "first step failed (${rc}):\n${out}${err}")
  endif()
endif()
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
string(REPLACE "|" ";" run_args "${RUN_ARGS}")
execute_process(COMMAND ${OUT} ${run_args} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT out MATCHES "${PASS}")
  message(FATAL_ERROR "${OUT} exited with ${rc}:\n${out}${err}")
endif()
if(DEFINED STDERR AND NOT err MATCHES "${STDERR}")
  message(FATAL_ERROR "${OUT} did not report '${STDERR}':\n${err}")
endif()
message(STATUS "${out}")
