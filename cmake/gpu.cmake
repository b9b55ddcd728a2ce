# Chooses what stands behind the CUDA runtime, cuBLAS and cuRAND interfaces.
#   host: our own layer under src/gpu/host runs every kernel on the CPU (the default; used by the tests)
#   cuda: nvcc compiles the .cu modules and the library links the NVIDIA libraries
set(QX_GPU_SOURCES "")
set(QX_GPU_INCLUDES "")
set(QX_GPU_DEFINITIONS "")
set(QX_GPU_LIBRARIES "")
if(QX_GPU STREQUAL "host")
  list(APPEND QX_GPU_DEFINITIONS QX_GPU_HOST=1)
  file(GLOB QX_GPU_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/gpu/host/*.cpp)
else()
  list(APPEND QX_GPU_DEFINITIONS QX_GPU_CUDA=1)
  if(NOT CMAKE_CUDA_COMPILER AND NOT DEFINED ENV{CUDACXX} AND EXISTS /usr/local/cuda/bin/nvcc)
    set(CMAKE_CUDA_COMPILER /usr/local/cuda/bin/nvcc)
  endif()
  # Compute capabilities 7.5 and 8.6 as machine code, plus 8.6 PTX for later devices.
  if(NOT DEFINED CMAKE_CUDA_ARCHITECTURES)
    set(CMAKE_CUDA_ARCHITECTURES "75-real;86")
  endif()
  enable_language(CUDA)
  # This CMake does not know nvcc's C++20 switch: tell it.
  set(CMAKE_CUDA20_STANDARD_COMPILE_OPTION "-std=c++20")
  set(CMAKE_CUDA20_EXTENSION_COMPILE_OPTION "-std=c++20")
  set(CMAKE_CUDA_STANDARD 20)
  set(CMAKE_CUDA_STANDARD_REQUIRED ON)
  set(CMAKE_CUDA_EXTENSIONS OFF)
  # As for the C++ modules: the shared library exports only what QX_API marks.
  set(CMAKE_CUDA_VISIBILITY_PRESET hidden)
  # Every CUDA target (the library and the tests' kernels): no fused multiply-add in device or host code, and
  # __FILE__ relative to the project, as for g++.
  string(APPEND CMAKE_CUDA_FLAGS " --fmad=false -Xcompiler=-ffp-contract=off"
         " -Xcompiler=-fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=")
  find_package(CUDAToolkit REQUIRED)
  # The driver library is not linked: the context call is looked up with dlopen, so the library loads on
  # machines without a driver.
  list(APPEND QX_GPU_LIBRARIES CUDA::cudart CUDA::cublas CUDA::curand ${CMAKE_DL_LIBS})
endif()
