# duverovo3_host_cuda(<target>): the target's .cu sources are written for
# nvcc and build on the host backend: each is translated (kernel<<<...>>>
# launches and extern __shared__ arrays) into a C++ file in the build tree,
# which is compiled in its place; the target links duverovo3::kelcuda_host.
# Quoted includes still find the headers beside the original file. Launch
# syntax inside headers needs the duverovo3-cc driver, which translates
# after the preprocessor.
function(duverovo3_host_cuda target)
  if(NOT TARGET duverovo3::cu_translate)
    message(FATAL_ERROR "duverovo3_host_cuda: duverovo3::cu_translate is missing (a host backend build provides it)")
  endif()
  get_target_property(srcs ${target} SOURCES)
  get_target_property(srcdir ${target} SOURCE_DIR)
  get_target_property(bindir ${target} BINARY_DIR)
  set(result "")
  foreach(src IN LISTS srcs)
    if(NOT src MATCHES "\\.cu$" OR src MATCHES "^\\$<")
      list(APPEND result "${src}")
      continue()
    endif()
    get_filename_component(abs "${src}" ABSOLUTE BASE_DIR "${srcdir}")
    get_filename_component(dir "${abs}" DIRECTORY)
    get_filename_component(name "${src}" NAME)
    list(LENGTH result n)
    set(out "${bindir}/duverovo3_host_cuda/${target}/${n}_${name}.cpp")
    file(MAKE_DIRECTORY "${bindir}/duverovo3_host_cuda/${target}")
    add_custom_command(OUTPUT "${out}"
      COMMAND duverovo3::cu_translate "${abs}" "${out}"
      DEPENDS "${abs}" duverovo3::cu_translate
      COMMENT "Translating CUDA source ${src}"
      VERBATIM)
    set_source_files_properties("${out}" PROPERTIES LANGUAGE CXX COMPILE_OPTIONS "-iquote${dir}")
    list(APPEND result "${out}")
  endforeach()
  set_property(TARGET ${target} PROPERTY SOURCES ${result})
  target_link_libraries(${target} PRIVATE duverovo3::kelcuda_host)
endfunction()
