# Chooses what stands behind the CUDA runtime, cuBLAS and cuRAND interfaces.
#   host: our own layer under src/gpu_host runs every kernel on the CPU (the default; used by the tests)
#   cuda: nvcc compiles the .cu modules and the library links the NVIDIA libraries
set(QX_GPU_SOURCES "")
set(QX_GPU_INCLUDES "")
set(QX_GPU_DEFINITIONS "")
set(QX_GPU_LIBRARIES "")
if(QX_GPU STREQUAL "host")
  list(APPEND QX_GPU_DEFINITIONS QX_GPU_HOST=1)
else()
  list(APPEND QX_GPU_DEFINITIONS QX_GPU_CUDA=1)
endif()
