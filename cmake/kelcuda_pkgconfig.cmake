# duverovo3-host.pc and duverovo3-cuda.pc, for builds that do not use CMake:
#   g++ -std=c++17 -x c++ app.cu $(pkg-config --cflags --libs duverovo3-host)
#   nvcc -std=c++17 app.cu $(pkg-config --cflags --libs duverovo3-cuda)
# Paths are relative to the .pc file's prefix, so the install can move. The
# host backend's hostemu folder comes first (its cuda_runtime.h stands in
# for the toolkit's) and its block threads need Boost.Context where it was
# built with it. The CUDA runtime's directory is where configure found
# libcudart_static.
set(KELCUDA_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH pc_to_prefix "/${KELCUDA_PC_DIR}" "/")
string(REGEX REPLACE "/$" "" pc_to_prefix "${pc_to_prefix}")
set(pc_head "prefix=\${pcfiledir}/${pc_to_prefix}
includedir=\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}
libdir=\${prefix}/${CMAKE_INSTALL_LIBDIR}
")
if(TARGET kelcuda_host)
  set(pc_host_libs "-lkelcuda_host -lpthread")
  if(KELCUDA_HOST_BOOST)
    set(pc_host_libs "-lkelcuda_host -lboost_context -lpthread")
  endif()
  set(pc_host_flags "")
  if(KELCUDA_HOST_STACK_PROBES)
    set(pc_host_flags " -fstack-clash-protection")
  endif()
  if(KELCUDA_HOST_TOOLKIT_INCLUDE)
    foreach(dir IN LISTS KELCUDA_HOST_TOOLKIT_INCLUDE)
      string(APPEND pc_host_flags " -isystem ${dir}")
    endforeach()
    string(APPEND pc_host_flags " -DKELCU_HOSTEMU_TOOLKIT=${KELCUDA_HOST_TOOLKIT_VERSION} -D__CUDA_RUNTIME_API_H__")
  endif()
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/pkgconfig/duverovo3-host.pc CONTENT "${pc_head}
Name: duverovo3-host
Description: ${PROJECT_DESCRIPTION}, host emulation backend (compile .cu files as C++17)
Version: ${PROJECT_VERSION}
Cflags: -I\${includedir}/duverovo3/hostemu -I\${includedir} -I\${includedir}/duverovo3 -DKELCUDA_HOSTEMU${pc_host_flags}
Libs: -L\${libdir} ${pc_host_libs}
")
  install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/duverovo3-host.pc DESTINATION ${KELCUDA_PC_DIR})
endif()
if(TARGET kelcuda)
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/pkgconfig/duverovo3-cuda.pc CONTENT "${pc_head}
Name: duverovo3-cuda
Description: ${PROJECT_DESCRIPTION}, CUDA backend (static CUDA runtime)
Version: ${PROJECT_VERSION}
Cflags: -I\${includedir} -I\${includedir}/duverovo3
Libs: -L\${libdir} -lkelcuda -L$<TARGET_FILE_DIR:CUDA::cudart_static> -lcudart_static -ldl -lrt -lpthread
")
  install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/duverovo3-cuda.pc DESTINATION ${KELCUDA_PC_DIR})
endif()
