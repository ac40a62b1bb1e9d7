# Runs the self-test runner in WORKDIR (which gets a test_scripts/ folder),
# then, with PYTHON set, draws the histograms of the LCG fill records.
file(MAKE_DIRECTORY "${WORKDIR}/test_scripts")
execute_process(COMMAND "${RUNNER}" WORKING_DIRECTORY "${WORKDIR}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the self-test runner exited with ${rc}")
endif()
set(records "${WORKDIR}/test_scripts/test_dbuff_rand_dpr32.bin")
set(picture "${WORKDIR}/test_scripts/test_dbuff_rand_dpr32.png")
if(PYTHON)
  execute_process(COMMAND "${PYTHON}" "${PLOT}" "${records}" "${picture}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "plotting the records failed (${rc})")
  endif()
  message(STATUS "histograms of the LCG fills: ${picture}")
else()
  message(STATUS "records in ${records}; for their histograms install python3 with numpy and "
                 "matplotlib (Debian: apt-get install python3-matplotlib) and run this again")
endif()
