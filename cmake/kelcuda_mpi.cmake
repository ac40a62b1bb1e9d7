# The MPI component: exact sums and distributed Philox fills across ranks,
# one library per backend beside the main one (kelcuda_host_mpi,
# kelcuda_mpi), built where MPI is found and skipped with one message
# otherwise. Installed as the package's component mpi.
option(KELCUDA_BUILD_MPI "Build the MPI component where MPI is found" ON)
set(KELCUDA_MPI_TARGETS "")
set(MPI_CXX_FOUND OFF)
if(KELCUDA_BUILD_MPI AND (TARGET kelcuda_host OR TARGET kelcuda))
  find_package(MPI QUIET COMPONENTS CXX)
  if(NOT MPI_CXX_FOUND)
    message(STATUS "duverovo3: MPI not found (Debian: libopenmpi-dev openmpi-bin); the MPI component is skipped")
  endif()
endif()

if(MPI_CXX_FOUND AND TARGET kelcuda_host)
  kelcuda_host_sources(mpi_host_srcs ${PROJECT_SOURCE_DIR}/src/kelcumpi.cu)
  add_library(kelcuda_host_mpi STATIC ${mpi_host_srcs})
  add_library(duverovo3::kelcuda_host_mpi ALIAS kelcuda_host_mpi)
  target_compile_options(kelcuda_host_mpi PRIVATE ${KELCUDA_WARNINGS} ${KELCUDA_FP_FLAGS})
  target_link_libraries(kelcuda_host_mpi PUBLIC kelcuda_host MPI::MPI_CXX)
  set_target_properties(kelcuda_host_mpi PROPERTIES EXPORT_NAME kelcuda_host_mpi POSITION_INDEPENDENT_CODE ON)
  install(TARGETS kelcuda_host_mpi EXPORT duverovo3HostMpiTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(EXPORT duverovo3HostMpiTargets NAMESPACE duverovo3:: DESTINATION ${KELCUDA_CMAKEDIR})
  list(APPEND KELCUDA_MPI_TARGETS kelcuda_host_mpi)
endif()

if(MPI_CXX_FOUND AND TARGET kelcuda)
  add_library(kelcuda_mpi STATIC ${PROJECT_SOURCE_DIR}/src/kelcumpi.cu)
  add_library(duverovo3::kelcuda_mpi ALIAS kelcuda_mpi)
  set_target_properties(kelcuda_mpi PROPERTIES CUDA_SEPARABLE_COMPILATION ON CUDA_RESOLVE_DEVICE_SYMBOLS ON
                                               CUDA_RUNTIME_LIBRARY Static POSITION_INDEPENDENT_CODE ON
                                               EXPORT_NAME kelcuda_mpi)
  target_compile_options(kelcuda_mpi PRIVATE
    $<$<COMPILE_LANGUAGE:CUDA>:-Xcompiler=-Wall,-Wextra -Wno-deprecated-gpu-targets>)
  target_link_libraries(kelcuda_mpi PUBLIC kelcuda MPI::MPI_CXX)
  install(TARGETS kelcuda_mpi EXPORT duverovo3CudaMpiTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(EXPORT duverovo3CudaMpiTargets NAMESPACE duverovo3:: DESTINATION ${KELCUDA_CMAKEDIR})
  list(APPEND KELCUDA_MPI_TARGETS kelcuda_mpi)
endif()

if(KELCUDA_MPI_TARGETS)
  # The header is not in duverovo3.hpp: it needs mpi.h.
  file(CONFIGURE OUTPUT ${KELCUDA_GEN_INCLUDE}/duverovo3/kelcumpi.hpp
       CONTENT "#pragma once\n#include \"${PROJECT_SOURCE_DIR}/src/kelcumpi.hpp\"\n")
  install(FILES ${PROJECT_SOURCE_DIR}/src/kelcumpi.hpp DESTINATION ${KELCUDA_INSTALL_INCLUDEDIR})
endif()
