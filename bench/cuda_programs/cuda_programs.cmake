# The programs in bench/cuda_programs: each .cu built by duverovo3-cc at -O2,
# as a CUDA program's own build would, into one library holding the
# kernels, the CPU references and the checks. Included by the tests and by
# the benchmarks, whichever comes first defines it; nothing without the
# driver.
if(TARGET cuda_programs OR NOT TARGET duverovo3_cc)
  return()
endif()
set(cp_dir ${PROJECT_SOURCE_DIR}/bench/cuda_programs)
set(cp_out ${CMAKE_CURRENT_BINARY_DIR}/cuda_programs)
file(MAKE_DIRECTORY ${cp_out})
# The driver compiles the emulation's headers into each object.
file(GLOB cp_emu_headers ${PROJECT_SOURCE_DIR}/src/hostemu/*.h ${PROJECT_SOURCE_DIR}/src/hostemu/*.hpp)
set(cp_objs "")
foreach(p IN ITEMS shfl_scan scalar_prod transpose histogram reduction merge_sort black_scholes convolution_separable)
  add_custom_command(OUTPUT ${cp_out}/${p}.o
    COMMAND duverovo3_cc -O2 -Xcompiler -Wall,-Wextra,-Werror -c ${cp_dir}/${p}.cu -o ${cp_out}/${p}.o
    DEPENDS ${cp_dir}/${p}.cu ${cp_dir}/cuda_programs.hpp ${cp_dir}/cuda_check.cuh ${cp_emu_headers} duverovo3_cc
    COMMENT "duverovo3-cc -O2 -c ${p}.cu"
    VERBATIM)
  list(APPEND cp_objs ${cp_out}/${p}.o)
endforeach()
add_library(cuda_programs STATIC ${cp_objs})
set_target_properties(cuda_programs PROPERTIES LINKER_LANGUAGE CXX)
target_include_directories(cuda_programs INTERFACE ${cp_dir})
target_link_libraries(cuda_programs PUBLIC kelcuda_host)
