# `cmake --build <dir> --target docs` renders the reference of the public
# headers into <dir>/docs/html where Doxygen is installed.
find_package(Doxygen QUIET)
if(DOXYGEN_FOUND)
  set(DOXYGEN_PROJECT_NAME DUVEROVO3)
  set(DOXYGEN_PROJECT_NUMBER ${PROJECT_VERSION})
  set(DOXYGEN_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/docs)
  set(DOXYGEN_GENERATE_LATEX NO)
  set(DOXYGEN_EXTRACT_ALL YES)
  set(DOXYGEN_EXCLUDE_SYMBOLS detail hostemu::detail)
  set(DOXYGEN_USE_MDFILE_AS_MAINPAGE ${PROJECT_SOURCE_DIR}/README.md)
  set(DOXYGEN_PREDEFINED "__host__=" "__device__=" "__global__=" "__constant__=" "KELCUDA_HOSTEMU")
  set(DOXYGEN_WARN_IF_UNDOCUMENTED NO)
  set(DOXYGEN_QUIET YES)
  doxygen_add_docs(docs ${KELCUDA_HEADERS} ${PROJECT_SOURCE_DIR}/README.md
                   COMMENT "Reference pages in ${PROJECT_BINARY_DIR}/docs/html")
else()
  message(STATUS "duverovo3: Doxygen not found; the docs target is skipped (Debian: doxygen)")
endif()
