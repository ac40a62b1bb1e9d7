# The host build compiles the .cu sources as C++. CMake keeps a source file's
# language per directory, so instead of relabelling the .cu files (which the
# CUDA build needs as CUDA) each gets a generated one-line .cpp that includes
# it.
function(kelcuda_host_sources out)
  set(result "")
  foreach(src IN LISTS ARGN)
    get_filename_component(abs "${src}" ABSOLUTE)
    get_filename_component(name "${src}" NAME_WE)
    file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${abs}")
    string(REPLACE "/" "_" tag "${rel}")
    set(gen "${CMAKE_CURRENT_BINARY_DIR}/hostsrc/${tag}.cpp")
    file(CONFIGURE OUTPUT "${gen}" CONTENT "#include \"${abs}\"\n")
    set_source_files_properties("${gen}" PROPERTIES OBJECT_DEPENDS "${abs}")
    list(APPEND result "${gen}")
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# kelcuda_add_program(<name> <sources>...): the program once per backend
# that is built: <name>_host against kelcuda_host, <name> against kelcuda.
# Sets KELCUDA_PROGRAMS_<name> to the targets made.
function(kelcuda_add_program name)
  set(made "")
  if(TARGET kelcuda_host)
    kelcuda_host_sources(srcs ${ARGN})
    add_executable(${name}_host ${srcs})
    target_link_libraries(${name}_host PRIVATE kelcuda_host)
    target_compile_options(${name}_host PRIVATE ${KELCUDA_WARNINGS} ${KELCUDA_FP_FLAGS})
    list(APPEND made ${name}_host)
  endif()
  if(TARGET kelcuda)
    add_executable(${name} ${ARGN})
    target_link_libraries(${name} PRIVATE kelcuda)
    set_target_properties(${name} PROPERTIES CUDA_RUNTIME_LIBRARY Static)
    target_compile_options(${name} PRIVATE
      $<$<COMPILE_LANGUAGE:CUDA>:-Xcompiler=-Wall,-Wextra -Wno-deprecated-gpu-targets>)
    list(APPEND made ${name})
  endif()
  set(KELCUDA_PROGRAMS_${name} ${made} PARENT_SCOPE)
endfunction()
