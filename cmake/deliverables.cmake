# How the shared libraries of the back ends and of the zero-copy library are built, and how a
# program offers them the capture core and the filter-language library.
#
# Such a library carries no copy of the core or of fexa: it takes the functions of both, C or C++,
# from the process that loads it, through the dynamic linker. Everything else it calls (libc,
# libdl, libstdc++, what LIBS names) resolves at its link, which a check after the link enforces,
# together with the absence of any copy of the core's or fexa's own definitions.
#
# A back end's shared library, from the object libraries its static build links as objects:
#   tarvex_backend_shared_library(tarvex_mod_mlx FILE tarvex_mod_mlx OBJECTS tarvex_mod_mlx_obj)
# builds tarvex_mod_mlx.so (FILE names the file without ".so": "libtarvex_kiro" gives
# libtarvex_kiro.so). Optional: LIBS <outside libraries it links itself>.
#
# A program that loads such libraries exports the core and fexa whole:
#   tarvex_export_host_libraries(<executable>)
# The delivered programs do not: they link the back ends statically and export nothing.

set(TARVEX_SYMBOLS_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/symbols.sh)
# The tools for the symbol checks, the cross toolchain's when there is one.
set(TARVEX_SYMBOLS_ENV NM=${CMAKE_NM} READELF=${CMAKE_READELF} CXX=${CMAKE_CXX_COMPILER})

function(tarvex_backend_shared_library target)
  cmake_parse_arguments(B "" "FILE" "OBJECTS;LIBS" ${ARGN})
  if(NOT B_FILE OR NOT B_OBJECTS)
    message(FATAL_ERROR "tarvex_backend_shared_library(${target}): FILE and OBJECTS are required")
  endif()
  set(objects "")
  foreach(obj ${B_OBJECTS})
    list(APPEND objects $<TARGET_OBJECTS:${obj}>)
  endforeach()
  add_library(${target} SHARED ${objects})
  set_target_properties(${target} PROPERTIES PREFIX "" OUTPUT_NAME ${B_FILE})
  target_link_libraries(${target} PRIVATE Threads::Threads ${CMAKE_DL_LIBS} ${B_LIBS})
  # The check reads the archives of the two libraries the loading process brings.
  add_dependencies(${target} tarvex fexa)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E env ${TARVEX_SYMBOLS_ENV}
            ${TARVEX_SYMBOLS_SCRIPT} link-check $<TARGET_FILE:${target}> $<TARGET_FILE:tarvex> $<TARGET_FILE:fexa>
    VERBATIM)
endfunction()

# The dynamic list of everything the core and fexa define, made once per build tree.
function(tarvex_host_exports_list out)
  set(list_file ${PROJECT_BINARY_DIR}/deliverables/tarvex_host_exports.list)
  if(NOT TARGET tarvex_host_exports)
    add_custom_command(OUTPUT ${list_file}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/deliverables
      COMMAND ${CMAKE_COMMAND} -E env ${TARVEX_SYMBOLS_ENV}
              ${TARVEX_SYMBOLS_SCRIPT} host-exports ${list_file} $<TARGET_FILE:tarvex> $<TARGET_FILE:fexa>
      DEPENDS tarvex fexa ${TARVEX_SYMBOLS_SCRIPT}
      VERBATIM)
    add_custom_target(tarvex_host_exports DEPENDS ${list_file})
  endif()
  set(${out} ${list_file} PARENT_SCOPE)
endfunction()

function(tarvex_export_host_libraries target)
  tarvex_host_exports_list(list_file)
  # Whole archives: a loaded library may call what the program itself never does. (Given as
  # options, so that the same archives may also come in the ordinary way through other libraries.)
  target_link_libraries(${target} PRIVATE tarvex fexa)
  target_link_options(${target} PRIVATE "LINKER:--whole-archive" $<TARGET_FILE:tarvex> $<TARGET_FILE:fexa>
                      "LINKER:--no-whole-archive" "LINKER:--dynamic-list=${list_file}")
  add_dependencies(${target} tarvex_host_exports)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${list_file})
endfunction()

# An object library delivered as one relocatable object file for static linking,
# <build>/objects/<name>.o, made with the compiler driver so that a cross build makes its own.
set(TARVEX_OBJECT_DELIVERABLES_DIR ${PROJECT_BINARY_DIR}/objects)
function(tarvex_object_deliverable name)
  set(out ${TARVEX_OBJECT_DELIVERABLES_DIR}/${name}.o)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${TARVEX_OBJECT_DELIVERABLES_DIR}
    COMMAND ${CMAKE_CXX_COMPILER} -r -nostdlib -o ${out} $<TARGET_OBJECTS:${name}>
    DEPENDS ${name} $<TARGET_OBJECTS:${name}>
    COMMAND_EXPAND_LISTS VERBATIM)
  add_custom_target(${name}_file ALL DEPENDS ${out})
endfunction()
