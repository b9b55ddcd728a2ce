# Every module under src/ is part of the library; new files are picked up without editing this list.
# The library is every module in the role folders; the host GPU back end (src/gpu/host) is added by
# cmake/gpu.cmake when chosen, and the command-line front end (src/cli) is a program of its own. A role folder may
# keep a large module family in a subfolder of its own (the CPU convolution engine in math/conv, the convolutional
# layer in layers/convolutional); those subfolders are listed here beside their parents.
set(QX_ROLE_FOLDERS core math math/conv gpu layers layers/convolutional recurrent heads network image data
    detector_library apps)
set(QX_SOURCES "")
set(QX_CU_SOURCES "")
foreach(folder IN LISTS QX_ROLE_FOLDERS)
  file(GLOB folder_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${folder}/*.cpp)
  file(GLOB folder_cu_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${folder}/*.cu)
  list(APPEND QX_SOURCES ${folder_sources})
  list(APPEND QX_CU_SOURCES ${folder_cu_sources})
endforeach()
list(APPEND QX_SOURCES ${QX_GPU_SOURCES})
# The intrinsic kernels (the modules that include immintrin.h, themselves or through our headers) in the sanitized
# builds: under AddressSanitizer alone, since the undefined-behaviour checks on their unrolled index arithmetic
# doubled the sanitizer build's compile time for these files. In the modules of one instruction set (named
# *_avx512.cpp, *_avx2.cpp, ...) each load's and store's bounds check is a call rather than inline code: inlined
# into their large unrolled loops, the checks made the optimiser take some twenty times longer over these files
# than without the sanitizer (five minutes for the largest). The other intrinsic modules (the plain kernels, the
# dispatchers) keep inline checks, which cost them seconds to compile and run their cases about twice as fast as
# calls. Every access stays checked. Unoptimised under ThreadSanitizer (the loader tests' build of scripts/test.sh),
# whose cases do not run them.
if(QX_SANITIZE OR CMAKE_CXX_FLAGS MATCHES "-fsanitize=thread")
  set(kernel_options "-O0")
  if(QX_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    set(kernel_options "-fno-sanitize=undefined;-mllvm;-asan-instrumentation-with-call-threshold=0")
  elseif(QX_SANITIZE)
    set(kernel_options "-fno-sanitize=undefined;--param=asan-instrumentation-with-call-threshold=0")
  endif()
  # Directly, or through one of our headers that includes it (the vector helpers, the kernels' shared bodies).
  set(intrinsic_includes "<immintrin\\.h>")
  file(GLOB_RECURSE headers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/*.h)
  foreach(header IN LISTS headers)
    file(STRINGS ${header} intrinsics REGEX "^#include <immintrin\\.h>")
    if(intrinsics)
      file(RELATIVE_PATH header_path ${PROJECT_SOURCE_DIR}/src ${header})
      string(REPLACE "." "\\." header_path "${header_path}")
      list(APPEND intrinsic_includes "\"${header_path}\"")
    endif()
  endforeach()
  list(JOIN intrinsic_includes "|" intrinsic_pattern)
  # (Options of their own: the precompiled standard headers below, parsed with the library's, would not match.)
  foreach(source IN LISTS QX_SOURCES)
    file(STRINGS ${source} intrinsics REGEX "^#include (${intrinsic_pattern})")
    if(intrinsics AND source MATCHES "_(avx512|avx2|avx|sse)\\.cpp$")
      set(options "${kernel_options}")
    elseif(intrinsics AND QX_SANITIZE)
      set(options "-fno-sanitize=undefined")
    elseif(intrinsics)
      set(options "${kernel_options}")
    else()
      continue()
    endif()
    set_source_files_properties(${source} PROPERTIES COMPILE_OPTIONS "${options}" SKIP_PRECOMPILE_HEADERS ON)
  endforeach()
endif()
# The GPU modules: nvcc compiles them for the cuda back end; for the host back end g++ compiles them as C++.
if(QX_GPU STREQUAL "host" AND QX_CU_SOURCES)
  set_source_files_properties(${QX_CU_SOURCES} PROPERTIES LANGUAGE CXX COMPILE_OPTIONS "-xc++")
elseif(QX_CU_SOURCES)
  # nvcc spends some six seconds on a module before reaching its own code (its passes over the CUDA headers, the
  # same for every module): the modules are compiled as one, a file of their include lines (25 s instead of some
  # 200 s of processor time). So the modules' file-local names differ from each other's (the cuda build checks it:
  # two of one name fail to compile), and the shared device helpers live in math/device_util.cuh.
  set(cu_lines "")
  foreach(cu IN LISTS QX_CU_SOURCES)
    string(APPEND cu_lines "#include \"${cu}\"\n")
  endforeach()
  # (Written only when the list changes, so that a configure does not rebuild it.)
  file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/quillax_cuda_modules.cu CONTENT "${cu_lines}")
  set(QX_CU_SOURCES ${CMAKE_CURRENT_BINARY_DIR}/quillax_cuda_modules.cu)
endif()
list(APPEND QX_SOURCES ${QX_CU_SOURCES})

# One set of objects (linked directly, an object library hands its objects to the target); the shared library
# exports only what QX_API marks, while the tests and benchmarks link the same objects statically so that they can
# reach internal routines.
add_library(quillax_obj OBJECT ${QX_SOURCES})
target_include_directories(quillax_obj PUBLIC ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/src)
target_include_directories(quillax_obj SYSTEM PUBLIC /usr/include/stb ${QX_GPU_INCLUDES})
target_compile_definitions(quillax_obj PUBLIC QX_BUILDING_LIBRARY ${QX_GPU_DEFINITIONS})
target_compile_options(quillax_obj PRIVATE
  $<$<COMPILE_LANGUAGE:CXX,C>:${QX_WARNINGS} ${QX_CODEGEN} ${QX_FUZZ_COVERAGE}>
  # nvcc (its floating-point and file-name flags are in cmake/gpu.cmake, for every CUDA target)
  $<$<COMPILE_LANGUAGE:CUDA>:${QX_CUDA_WARNINGS}>)
# The standard headers most modules include, parsed once per build: in C++20 they are most of a small module's
# compile time (<algorithm>, <string> and <vector> alone are some 75,000 lines). Measured on the library's objects:
# a fifth less processor time in the Release build, a third less under the sanitizers, half under ThreadSanitizer.
# C++ only (nvcc compiles the CUDA modules), and not for the modules compiled with options of their own above.
# Every module still includes what it uses. (Under g++ 12 a chain of std::string sums then draws a false
# -Warray-bounds from inside the parsed header: such messages are built with append.)
foreach(header IN ITEMS algorithm array atomic cmath cstdint cstdio cstdlib cstring string vector)
  target_precompile_headers(quillax_obj PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:<${header}$<ANGLE-R>>")
endforeach()
# Image encoding, and decoding of the rarer formats, come from Debian's libstb (headers in /usr/include/stb); JPEG
# and PNG files are decoded by Debian's libjpeg-turbo and libpng.
find_library(QX_STB_LIBRARY NAMES stb REQUIRED)
find_package(JPEG REQUIRED)
find_package(PNG REQUIRED)
target_link_libraries(quillax_obj PUBLIC OpenMP::OpenMP_CXX Threads::Threads ${QX_STB_LIBRARY} JPEG::JPEG PNG::PNG
                      ${QX_GPU_LIBRARIES})

add_library(quillax SHARED)
target_link_libraries(quillax PUBLIC quillax_obj)
# Every symbol resolved at link time; not under clang's sanitizers, whose runtime lives in the executable.
if(NOT (QX_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang"))
  target_link_options(quillax PRIVATE -Wl,--no-undefined)
endif()

add_library(quillax_static STATIC)
target_link_libraries(quillax_static PUBLIC quillax_obj)

# The quillax command: the front end over the same objects (it reaches routines the shared library keeps hidden).
file(GLOB QX_CLI_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/cli/*.cpp)
add_executable(quillax_cli ${QX_CLI_SOURCES})
set_target_properties(quillax_cli PROPERTIES OUTPUT_NAME quillax)
target_link_libraries(quillax_cli PRIVATE quillax_static)
target_compile_options(quillax_cli PRIVATE ${QX_WARNINGS} ${QX_CODEGEN})
