# What `cmake --install <build> --prefix <prefix>` puts in place:
#   include/quillax.h, include/quillax/*.h, *.hpp        the public headers (every one compiles on its own)
#   lib/libquillax.so.<version>, .so.<major>, .so          the shared library, its soname and the link name
#   bin/quillax                                            the command line
#   lib/cmake/Quillax/                                     find_package(Quillax) -> target Quillax::quillax
#   lib/pkgconfig/quillax.pc                               pkg-config --cflags --libs quillax
# Everything installed is relocatable: the package files find the prefix from where they lie, so the prefix given
# at install time (or a moved tree) works, not only the one known when the build was configured.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(QX_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/Quillax)

# ---- the shared library ----
# Installed next to the libraries it needs outside the system folders (the CUDA runtime of the cuda back end), it
# finds them again through its run path.
set_target_properties(quillax PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}
                                         INSTALL_RPATH_USE_LINK_PATH ON)
# The library's objects come from quillax_obj, whose usage requirements (source-tree include folders, the build's
# own definitions, the libraries the objects need) serve consumers inside this build only. An installed consumer
# gets the installed headers and nothing else to link: the shared library records its own dependencies.
# Threads is the one exception: load_data hands the caller a thread to join (a separate library before glibc 2.34).
get_target_property(QX_BUILD_USAGE quillax INTERFACE_LINK_LIBRARIES)
set(QX_BUILD_ONLY_USAGE "")
foreach(item IN LISTS QX_BUILD_USAGE)
  list(APPEND QX_BUILD_ONLY_USAGE "$<BUILD_INTERFACE:${item}>")
endforeach()
set_property(TARGET quillax PROPERTY INTERFACE_LINK_LIBRARIES "${QX_BUILD_ONLY_USAGE}")
target_link_libraries(quillax INTERFACE $<INSTALL_INTERFACE:Threads::Threads>)
target_include_directories(quillax INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
install(TARGETS quillax EXPORT QuillaxTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# ---- the command line ----
# It links the library's objects itself (it reaches routines the shared library keeps hidden); its run path still
# points at the installed library folder, relative to where the command lies.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(QX_CLI_RPATH "${CMAKE_INSTALL_LIBDIR}")
else()
  file(RELATIVE_PATH QX_BIN_TO_LIB "/${CMAKE_INSTALL_BINDIR}" "/${CMAKE_INSTALL_LIBDIR}")
  set(QX_CLI_RPATH "\$ORIGIN/${QX_BIN_TO_LIB}")
endif()
set_target_properties(quillax_cli PROPERTIES INSTALL_RPATH "${QX_CLI_RPATH}" INSTALL_RPATH_USE_LINK_PATH ON)
install(TARGETS quillax_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# ---- public headers ----
# Every header under include/ is public: quillax.h gathers the C interface, quillax/detector.hpp is the C++ class.
install(FILES ${PROJECT_SOURCE_DIR}/include/quillax.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/quillax DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        FILES_MATCHING PATTERN "*.h" PATTERN "*.hpp")

# ---- CMake package ----
install(EXPORT QuillaxTargets NAMESPACE Quillax:: FILE QuillaxTargets.cmake DESTINATION ${QX_INSTALL_CMAKEDIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/QuillaxConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/package/QuillaxConfig.cmake
                              INSTALL_DESTINATION ${QX_INSTALL_CMAKEDIR})
# The soname changes with the major version, so any request of the same major version is served.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/QuillaxConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/package/QuillaxConfig.cmake ${PROJECT_BINARY_DIR}/package/QuillaxConfigVersion.cmake
        DESTINATION ${QX_INSTALL_CMAKEDIR})

# ---- pkg-config ----
# A consumer of the shared library needs -lquillax alone. Libs.private lists what linking the library's objects
# statically would need besides: the C++ runtime, OpenMP, threads, the image codecs and the GPU libraries.
function(qx_link_flags out)
  set(flags "")
  foreach(lib IN LISTS ARGN)
    if(lib MATCHES "^-")
      list(APPEND flags "${lib}")
    elseif(IS_ABSOLUTE "${lib}")
      get_filename_component(dir "${lib}" DIRECTORY)
      get_filename_component(name "${lib}" NAME)
      string(REGEX REPLACE "^lib" "" name "${name}")
      string(REGEX REPLACE "\\.(so|a)(\\..*)?$" "" name "${name}")
      if(NOT dir IN_LIST CMAKE_C_IMPLICIT_LINK_DIRECTORIES)
        list(APPEND flags "-L${dir}")
      endif()
      list(APPEND flags "-l${name}")
    elseif(lib)
      list(APPEND flags "-l${lib}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES flags)
  list(JOIN flags " " flags)
  set(${out} "${flags}" PARENT_SCOPE)
endfunction()
set(QX_PC_PRIVATE_LIBS stdc++ m ${OpenMP_CXX_LIB_NAMES} ${CMAKE_THREAD_LIBS_INIT} ${QX_STB_LIBRARY} ${JPEG_LIBRARIES}
                       ${PNG_LIBRARIES})
if(QX_GPU STREQUAL "cuda")
  list(APPEND QX_PC_PRIVATE_LIBS -L${CUDAToolkit_LIBRARY_DIR} cudart cublas curand ${CMAKE_DL_LIBS})
endif()
qx_link_flags(QX_PC_LIBS_PRIVATE ${QX_PC_PRIVATE_LIBS})
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  # Absolute folders cannot move with the prefix.
  set(QX_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH QX_PC_TO_PREFIX "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
  string(REGEX REPLACE "/$" "" QX_PC_TO_PREFIX "${QX_PC_TO_PREFIX}")
  set(QX_PC_PREFIX "\${pcfiledir}/${QX_PC_TO_PREFIX}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(QX_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  set(QX_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(QX_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(QX_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/quillax.pc.in ${PROJECT_BINARY_DIR}/package/quillax.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/package/quillax.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# ---- the installed tree, used as an outside program would (tests/package/check_install.sh) ----
# Not in sanitizer builds: the consumers it compiles would need the sanitizers' runtime.
find_program(QX_PKG_CONFIG NAMES pkg-config pkgconf)
find_package(Python3 COMPONENTS Interpreter)
if(QX_BUILD_TESTS AND NOT QX_SANITIZE AND NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize" AND QX_PKG_CONFIG
   AND Python3_Interpreter_FOUND)
  enable_testing()
  add_test(NAME Package.InstalledTreeServesCAndCxxPrograms
           COMMAND bash ${PROJECT_SOURCE_DIR}/tests/package/check_install.sh --no-build --build-dir ${PROJECT_BINARY_DIR})
  set_tests_properties(Package.InstalledTreeServesCAndCxxPrograms PROPERTIES TIMEOUT 300
                       ENVIRONMENT "CC=${CMAKE_C_COMPILER};CXX=${CMAKE_CXX_COMPILER}")
endif()
