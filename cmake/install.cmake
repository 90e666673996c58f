# What `cmake --install` puts under the prefix: each library's public headers (in include/tarvex),
# the static libraries, the shared flow-table libraries, the programs, one pkg-config file per
# library and the CMake package `tarvex` with imported targets. The back ends' own headers
# (core/backend) and the test support stay in the tree.
#
# The pkg-config files and the CMake package find the prefix from their own place, so that an
# install into another prefix than the configured one (cmake --install --prefix) works as well.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(TARVEX_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/tarvex)
set(TARVEX_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/tarvex)
set(TARVEX_INSTALL_PKGCONFIGDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

foreach(dir core vela filter extract kiro)
  if(IS_DIRECTORY ${PROJECT_SOURCE_DIR}/${dir}/include)
    install(DIRECTORY ${PROJECT_SOURCE_DIR}/${dir}/include/ DESTINATION ${TARVEX_INSTALL_INCLUDEDIR}
            FILES_MATCHING PATTERN "*.h")
  endif()
endforeach()

set(tarvex_installed_libraries "")
foreach(lib tarvex tarvex_vela tarvex_vela_shared tarvex_vela_linked fexa tarvex_extract tarvex_kiro)
  if(TARGET ${lib})
    list(APPEND tarvex_installed_libraries ${lib})
  endif()
endforeach()
install(TARGETS ${tarvex_installed_libraries}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})

foreach(program tallix volleyr)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

# Every deliverable of cmake/deliverables_list.cmake: the shared libraries that take the core from
# the loading program beside the others, the object files for static linking in their own folder.
include(${CMAKE_CURRENT_LIST_DIR}/deliverables_list.cmake)
foreach(lib ${TARVEX_SHARED_DELIVERABLES})
  if(NOT lib IN_LIST tarvex_installed_libraries)
    install(TARGETS ${lib} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  endif()
endforeach()
foreach(object ${TARVEX_OBJECT_DELIVERABLES})
  install(FILES ${TARVEX_OBJECT_DELIVERABLES_DIR}/${object}.o DESTINATION ${CMAKE_INSTALL_LIBDIR}/tarvex/objects)
endforeach()

# The way from a folder under the prefix back to the prefix ("../..").
function(tarvex_path_to_prefix out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${CMAKE_INSTALL_PREFIX}" PARENT_SCOPE)
    return()
  endif()
  file(RELATIVE_PATH rel "/prefix/${dir}" "/prefix")
  string(REGEX REPLACE "/$" "" rel "${rel}")
  set(${out} "${rel}" PARENT_SCOPE)
endfunction()

# ---- pkg-config ---------------------------------------------------------------------------------
# The static libraries are C++ inside: their files name the C++ runtime and every library they
# need, so that a C program links with the flags alone. The capture core carries the flow table's
# static library, so that a program of it needs no shared library of this project at run time.
tarvex_path_to_prefix(pc_to_prefix ${TARVEX_INSTALL_PKGCONFIGDIR})
if(IS_ABSOLUTE "${pc_to_prefix}")
  set(TARVEX_PC_PREFIX "${pc_to_prefix}")
else()
  set(TARVEX_PC_PREFIX "\${pcfiledir}/${pc_to_prefix}")
endif()

# tarvex_pkgconfig(target name description requires libs): <name>.pc when the target is built.
function(tarvex_pkgconfig target name description requires libs)
  if(NOT TARGET ${target})
    return()
  endif()
  set(text "prefix=${TARVEX_PC_PREFIX}\n")
  string(APPEND text "libdir=\${prefix}/${CMAKE_INSTALL_LIBDIR}\n")
  string(APPEND text "includedir=\${prefix}/${TARVEX_INSTALL_INCLUDEDIR}\n\n")
  string(APPEND text "Name: ${name}\nDescription: ${description}\nVersion: ${PROJECT_VERSION}\n")
  if(requires)
    string(APPEND text "Requires: ${requires}\n")
  endif()
  string(APPEND text "Cflags: -I\${includedir}\nLibs: -L\${libdir} ${libs}\n")
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/pkgconfig/${name}.pc "${text}")
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/pkgconfig/${name}.pc DESTINATION ${TARVEX_INSTALL_PKGCONFIGDIR})
endfunction()

tarvex_pkgconfig(tarvex tarvex "tarvex packet capture core (static), with its flow table" "libpcap"
                 "-ltarvex -l:libtarvex_vela.a -ldl -lpthread -lstdc++")
tarvex_pkgconfig(tarvex_vela_shared tarvex_vela "tarvex flow table library (shared)" "" "-ltarvex_vela")
tarvex_pkgconfig(fexa fexa "fexa filter language library (static)" "" "-lfexa -lpthread -lstdc++")
tarvex_pkgconfig(tarvex_extract tarvex_extract "tarvex dump extraction library (static)" "snappy liblzf"
                 "-ltarvex_extract -lstdc++")
tarvex_pkgconfig(tarvex_kiro tarvex_kiro "tarvex zero-copy library (static)" "tarvex"
                 "-l:libtarvex_kiro.a -lpthread -lstdc++")
# The shared zero-copy library takes the core and fexa from the program, which links both statically
# (the linker exports from the program what the library calls).
tarvex_pkgconfig(tarvex_kiro_shared tarvex_kiro_shared "tarvex zero-copy library (shared)" "tarvex fexa"
                 "-ltarvex_kiro")

# ---- CMake package ------------------------------------------------------------------------------
# Imported targets tarvex::<library> for the libraries installed above (see tarvexConfig.cmake.in).
tarvex_path_to_prefix(TARVEX_CMAKEDIR_TO_PREFIX ${TARVEX_INSTALL_CMAKEDIR})
set(TARVEX_CONFIG_LIBRARIES "")
foreach(lib ${tarvex_installed_libraries})
  string(APPEND TARVEX_CONFIG_LIBRARIES " ${lib}")
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/tarvexConfig.cmake.in ${CMAKE_CURRENT_BINARY_DIR}/cmake/tarvexConfig.cmake @ONLY)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/cmake/tarvexConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/cmake/tarvexConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/cmake/tarvexConfigVersion.cmake
        DESTINATION ${TARVEX_INSTALL_CMAKEDIR})
