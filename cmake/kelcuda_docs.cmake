# `cmake --build <dir> --target docs` renders the reference of the public
# headers into <dir>/docs/html. The target always exists: without Doxygen it
# says how to install it. KELCUDA_DOCS_WERROR turns Doxygen's warnings into
# errors (CI sets it).
option(KELCUDA_DOCS_WERROR "Fail the docs target on any Doxygen warning" OFF)
find_package(Doxygen QUIET)
if(DOXYGEN_FOUND)
  set(DOXYGEN_PROJECT_NAME DUVEROVO3)
  set(DOXYGEN_PROJECT_NUMBER ${PROJECT_VERSION})
  set(DOXYGEN_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/docs)
  set(DOXYGEN_GENERATE_LATEX NO)
  set(DOXYGEN_EXTRACT_ALL YES)
  set(DOXYGEN_EXCLUDE_SYMBOLS detail hostemu::detail philox_detail)
  set(DOXYGEN_USE_MDFILE_AS_MAINPAGE ${PROJECT_SOURCE_DIR}/README.md)
  set(DOXYGEN_PREDEFINED "__host__=" "__device__=" "__global__=" "__constant__=" "KELCUDA_HOSTEMU"
                         "KELCU_DEVICE_CODE=1")
  set(DOXYGEN_WARN_IF_UNDOCUMENTED NO)
  set(DOXYGEN_QUIET YES)
  if(KELCUDA_DOCS_WERROR)
    set(DOXYGEN_WARN_AS_ERROR FAIL_ON_WARNINGS)
  endif()
  # The host backend's installed headers are documented with the units.
  set(KELCUDA_DOC_HOSTEMU ${PROJECT_SOURCE_DIR}/src/hostemu/kelcu_hostemu.hpp
      ${PROJECT_SOURCE_DIR}/src/hostemu/kelcu_hostemu_device.hpp ${PROJECT_SOURCE_DIR}/src/hostemu/kelcu_hostemu_types.hpp
      ${PROJECT_SOURCE_DIR}/src/hostemu/kelcu_hostemu_coop.hpp ${PROJECT_SOURCE_DIR}/src/hostemu/cooperative_groups.h)
  # The MPI component's header too, whether or not this build has MPI.
  doxygen_add_docs(docs ${KELCUDA_HEADERS} ${PROJECT_SOURCE_DIR}/src/kelcumpi.hpp ${KELCUDA_DOC_HOSTEMU}
                   ${PROJECT_SOURCE_DIR}/README.md
                   COMMENT "Reference pages in ${PROJECT_BINARY_DIR}/docs/html")
else()
  message(STATUS "duverovo3: Doxygen not found; the docs target prints how to install it (Debian: doxygen)")
  add_custom_target(docs
    COMMAND ${CMAKE_COMMAND} -E echo "docs: Doxygen was not found at configure time. Install it (Debian/Ubuntu: apt-get install doxygen; elsewhere: https://www.doxygen.nl), then configure again."
    COMMAND ${CMAKE_COMMAND} -E false
    VERBATIM)
endif()
