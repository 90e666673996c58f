# What `cmake --install` puts under the prefix: each library's public headers (in include/tarvex),
# the static libraries, the shared flow-table libraries, the programs, one pkg-config file per
# library and the CMake package `tarvex` (generated from the install rules). The back ends' own
# headers (core/backend) and the test support stay in the tree.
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

# The installed libraries, each as tarvex::<name> in the CMake package: the flow table's shared
# library is tarvex::tarvex_vela, its static one tarvex::tarvex_vela_static.
set(tarvex_installed_libraries "")
foreach(lib tarvex tarvex_vela tarvex_vela_shared tarvex_vela_linked fexa tarvex_extract tarvex_kiro)
  if(TARGET ${lib})
    list(APPEND tarvex_installed_libraries ${lib})
  endif()
endforeach()
# The static libraries are C++ inside. A project in C alone links them with the C linker, which adds
# no C++ runtime: their installed targets name it, as the pkg-config files do (libstdc++, the
# runtime of g++ and of Debian's clang++ alike). The threads and libdl they use are in their link
# interfaces already. In this tree everything that links them is C++, hence the install interface
# alone.
foreach(lib ${tarvex_installed_libraries})
  get_target_property(type ${lib} TYPE)
  if(type STREQUAL "STATIC_LIBRARY")
    target_link_libraries(${lib} INTERFACE $<INSTALL_INTERFACE:stdc++>)
  endif()
endforeach()
if(TARGET tarvex_vela)
  set_target_properties(tarvex_vela PROPERTIES EXPORT_NAME tarvex_vela_static)
  set_target_properties(tarvex_vela_shared PROPERTIES EXPORT_NAME tarvex_vela)
endif()
# Users include the headers by their folder, <tarvex/tarvex.h>, or by their name alone, <tarvex.h>:
# the targets (and the pkg-config files) put both include and include/tarvex on the path. The
# headers include each other with quotes, which finds them beside the including one either way.
install(TARGETS ${tarvex_installed_libraries} EXPORT tarvexTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} ${TARVEX_INSTALL_INCLUDEDIR})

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

# ---- pkg-config ---------------------------------------------------------------------------------
# One file per library from cmake/tarvex.pc.in. The static libraries are C++ inside: their files
# name the C++ runtime and every library they need, so that a C program links with the flags
# alone. The capture core carries the flow table's static library, so that a program of it needs
# no shared library of this project at run time. The prefix is found from the file's own place.
file(RELATIVE_PATH TARVEX_PC_TO_PREFIX "/prefix/${TARVEX_INSTALL_PKGCONFIGDIR}" "/prefix")
string(REGEX REPLACE "/$" "" TARVEX_PC_TO_PREFIX "${TARVEX_PC_TO_PREFIX}")
if(IS_ABSOLUTE "${TARVEX_INSTALL_PKGCONFIGDIR}")
  set(TARVEX_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  set(TARVEX_PC_PREFIX "\${pcfiledir}/${TARVEX_PC_TO_PREFIX}")
endif()

# tarvex_pkgconfig(target name description requires libs): <name>.pc when the target is built.
function(tarvex_pkgconfig target TARVEX_PC_NAME TARVEX_PC_DESCRIPTION TARVEX_PC_REQUIRES TARVEX_PC_LIBS)
  if(TARGET ${target})
    configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/tarvex.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/${TARVEX_PC_NAME}.pc @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/${TARVEX_PC_NAME}.pc DESTINATION ${TARVEX_INSTALL_PKGCONFIGDIR})
  endif()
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
install(EXPORT tarvexTargets NAMESPACE tarvex:: DESTINATION ${TARVEX_INSTALL_CMAKEDIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/tarvexConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/cmake/tarvexConfig.cmake
                              INSTALL_DESTINATION ${TARVEX_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/cmake/tarvexConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/cmake/tarvexConfig.cmake ${PROJECT_BINARY_DIR}/cmake/tarvexConfigVersion.cmake
        DESTINATION ${TARVEX_INSTALL_CMAKEDIR})
