# Every module under src/ is part of the library; new files are picked up without editing this list.
file(GLOB QX_SOURCES CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/src/*.cpp
  ${PROJECT_SOURCE_DIR}/src/*.c
  ${PROJECT_SOURCE_DIR}/src/detector_library/*.cpp)
list(APPEND QX_SOURCES ${QX_GPU_SOURCES})
# The GPU modules: nvcc compiles them for the cuda back end; for the host back end g++ compiles them as C++.
file(GLOB QX_CU_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/*.cu)
if(QX_GPU STREQUAL "host" AND QX_CU_SOURCES)
  set_source_files_properties(${QX_CU_SOURCES} PROPERTIES LANGUAGE CXX COMPILE_OPTIONS "-xc++")
endif()
list(APPEND QX_SOURCES ${QX_CU_SOURCES})

# One set of objects (linked directly, an object library hands its objects to the target); the shared library exports only what QX_API marks, while the tests and
# benchmarks link the same objects statically so that they can reach internal routines.
add_library(quillax_obj OBJECT ${QX_SOURCES})
target_include_directories(quillax_obj PUBLIC ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/src)
target_include_directories(quillax_obj SYSTEM PUBLIC /usr/include/stb ${QX_GPU_INCLUDES})
target_compile_definitions(quillax_obj PUBLIC QX_BUILDING_LIBRARY ${QX_GPU_DEFINITIONS})
target_compile_options(quillax_obj PRIVATE
  $<$<COMPILE_LANGUAGE:CXX,C>:${QX_WARNINGS} ${QX_CODEGEN}>
  # nvcc (its floating-point and file-name flags are in cmake/gpu.cmake, for every CUDA target)
  $<$<COMPILE_LANGUAGE:CUDA>:-Xcompiler=-Wall,-Wextra -Werror=all-warnings>)
# Image decoding and encoding come from Debian's libstb (headers in /usr/include/stb).
find_library(QX_STB_LIBRARY NAMES stb REQUIRED)
target_link_libraries(quillax_obj PUBLIC OpenMP::OpenMP_CXX Threads::Threads ${QX_STB_LIBRARY} ${QX_GPU_LIBRARIES})

add_library(quillax SHARED)
target_link_libraries(quillax PUBLIC quillax_obj)
target_link_options(quillax PRIVATE -Wl,--no-undefined)

add_library(quillax_static STATIC)
target_link_libraries(quillax_static PUBLIC quillax_obj)
