# Runs PROGRAM and fails unless it exits 0 and its whole standard output is
# EXPECTED (with \n standing for a newline).
string(REPLACE "\\n" "\n" expected "${EXPECTED}")
execute_process(COMMAND "${PROGRAM}" OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} exited with ${rc}\n${err}")
endif()
if(NOT out STREQUAL expected)
  message(FATAL_ERROR "unexpected output of ${PROGRAM}:\n[${out}]\nexpected:\n[${expected}]")
endif()
