# Every deliverable of the project with its kind and what it needs, as the build must produce it.
# tests/deliverables checks the built files against this list (deliverables_check); the install
# rules put the shared libraries and the object files in the prefix from it.
#
# tarvex_deliverable(<name> PROGRAM|SHARED|OBJECT [TARGET <target>] [checks...])
#   TARGET       the CMake target building it (default: <name>)
#   CARRIES      functions the file must define itself: the libraries it links statically;
#                "function@deliverable" while that deliverable is pending
#   LINKS        "library:function": an outside library it links, seen by one function of it
#                (as a needed library's symbol or carried inside)
#   OPENS        outside libraries it opens at run time: none may be a needed library
#   FROM_HOST    a shared library that takes the capture core and fexa from the loading program
#   ALONE        a shared library that needs nothing of the project's other libraries
#   HOST_PREFIX  the prefix of the only functions it leaves to the loading program
#   EXPORTS_NONE a program that exports no function of the project's libraries

# Deliverables that other back ends bring and that this tree does not build yet, with the object
# libraries through which the programs carry those back ends. Their absence passes the check; once
# one is merged, remove its name here and the check covers it in full.
set(TARVEX_PENDING_DELIVERABLES)

set(TARVEX_DELIVERABLE_LINES "")
set(TARVEX_OBJECT_DELIVERABLES "")
set(TARVEX_SHARED_DELIVERABLES "")

function(tarvex_deliverable name kind)
  cmake_parse_arguments(D "FROM_HOST;ALONE;EXPORTS_NONE" "TARGET;HOST_PREFIX" "CARRIES;LINKS;OPENS" ${ARGN})
  if(NOT D_TARGET)
    set(D_TARGET ${name})
  endif()
  set(expected_types_PROGRAM EXECUTABLE)
  set(expected_types_SHARED SHARED_LIBRARY MODULE_LIBRARY)
  set(expected_types_OBJECT OBJECT_LIBRARY)
  set(file "-")
  if(NOT TARGET ${D_TARGET})
    if(name IN_LIST TARVEX_PENDING_DELIVERABLES)
      set(state pending)
    else()
      set(state missing)
    endif()
  else()
    get_target_property(type ${D_TARGET} TYPE)
    if(NOT type IN_LIST expected_types_${kind})
      set(state "wrong-kind:${type}")
    else()
      set(state built)
      if(kind STREQUAL "OBJECT")
        tarvex_object_deliverable(${D_TARGET})
        set(file ${TARVEX_OBJECT_DELIVERABLES_DIR}/${D_TARGET}.o)
        set(TARVEX_OBJECT_DELIVERABLES ${TARVEX_OBJECT_DELIVERABLES} ${D_TARGET} PARENT_SCOPE)
      else()
        set(file $<TARGET_FILE:${D_TARGET}>)
        if(kind STREQUAL "SHARED")
          set(TARVEX_SHARED_DELIVERABLES ${TARVEX_SHARED_DELIVERABLES} ${D_TARGET} PARENT_SCOPE)
        endif()
      endif()
    endif()
  endif()
  set(checks "")
  foreach(function ${D_CARRIES})
    string(REPLACE "@" ";" parts "${function}")
    list(GET parts 0 symbol)
    list(LENGTH parts n)
    if(n EQUAL 2)
      list(GET parts 1 brought_by)
      if(brought_by IN_LIST TARVEX_PENDING_DELIVERABLES AND NOT TARGET ${brought_by})
        continue()
      endif()
    endif()
    list(APPEND checks carries=${symbol})
  endforeach()
  foreach(link ${D_LINKS})
    list(APPEND checks links=${link})
  endforeach()
  foreach(opened ${D_OPENS})
    list(APPEND checks opens=${opened})
  endforeach()
  foreach(flag FROM_HOST ALONE EXPORTS_NONE)
    if(D_${flag})
      string(TOLOWER ${flag} token)
      list(APPEND checks ${token})
    endif()
  endforeach()
  if(D_HOST_PREFIX)
    list(APPEND checks host-prefix=${D_HOST_PREFIX})
  endif()
  string(REPLACE ";" " " checks "${checks}")
  set(TARVEX_DELIVERABLE_LINES "${TARVEX_DELIVERABLE_LINES}${name}|${kind}|${state}|${file}|${checks}\n" PARENT_SCOPE)
endfunction()

# What the programs link statically: one function of each library subsystem.
set(tarvex_program_carries
  tarvex_open tarvex_mod_stack_open@tarvex_mod_stack_obj tarvex_vela_process fexa_parse
  tarvex_kiro_create_cluster tarvex_kiro_open zpak_open tarvex_timeline_open
  tarvex_mlx_open@tarvex_mod_mlx_obj tarvex_nt_open@tarvex_mod_nt_obj tarvex_fb_open@tarvex_mod_fiberblaze_obj)
set(tarvex_program_links libpcap:pcap_compile libsnappy:snappy_uncompress liblzf:lzf_decompress)
set(tarvex_vendor_libraries libibverbs libmlx5 libntapi libfbcapture_lib liblemra libzmq)

tarvex_deliverable(tallix PROGRAM CARRIES ${tarvex_program_carries} LINKS ${tarvex_program_links}
                   OPENS ${tarvex_vendor_libraries} EXPORTS_NONE)
tarvex_deliverable(volleyr PROGRAM CARRIES ${tarvex_program_carries} tarvex_kiro_numa_get_cpu_node
                   LINKS ${tarvex_program_links} OPENS ${tarvex_vendor_libraries} EXPORTS_NONE)
tarvex_deliverable(libtarvex_kiro SHARED TARGET tarvex_kiro_shared CARRIES tarvex_kiro_create_cluster tarvex_kiro_open
                   FROM_HOST OPENS ${tarvex_vendor_libraries})
tarvex_deliverable(tarvex_mod_mlx SHARED CARRIES tarvex_mlx_open FROM_HOST OPENS ${tarvex_vendor_libraries})
tarvex_deliverable(libtarvex_vela SHARED TARGET tarvex_vela_shared CARRIES tarvex_vela_process ALONE
                   OPENS ${tarvex_vendor_libraries})
tarvex_deliverable(libtarvex_vela_linked SHARED TARGET tarvex_vela_linked CARRIES tarvex_vela_process ALONE
                   HOST_PREFIX lemra_ OPENS ${tarvex_vendor_libraries})
tarvex_deliverable(tarvex_mod_nt SHARED CARRIES tarvex_nt_open FROM_HOST OPENS ${tarvex_vendor_libraries})
tarvex_deliverable(tarvex_mod_fiberblaze SHARED CARRIES tarvex_fb_open FROM_HOST OPENS ${tarvex_vendor_libraries})

foreach(object
    tarvex_vela_table_obj tarvex_kiro_cluster_obj tarvex_kiro_dev_sal_obj tarvex_mod_nt_obj zpak_extract_obj bitmatch
    tarvex_kiro_kvm_obj zpak_compression_obj tarvex_kiro_dev_igb_obj tarvex_kiro_dev_ixgbe_obj hugemem
    tarvex_vela_flow_obj tarvex_kiro_dev_ice_obj tarvex_kiro_dev_i40e_obj tarvex_vela_export_obj
    tarvex_kiro_dev_iavf_obj tarvex_vela_hash_obj tarvex_kiro_mm_obj tarvex_mod_kiro_spsc_obj
    tarvex_kiro_dev_ixgbevf_obj tarvex_kiro_dev_rss_obj tarvex_vela_dpi_obj tarvex_kiro_dev_e1000e_obj
    tarvex_kiro_kvm_utils_obj tarvex_vela_zmq_obj tarvex_vela_list_obj tscard tarvex_vela_fragment_hash_obj
    nodeplace tarvex_kiro_dev_e1000_obj tarvex_hw_filtering_obj userio tarvex_mod_stack_obj tarvex_mod_kiro_obj
    fexa_mod_rdif_obj)
  tarvex_deliverable(${object} OBJECT)
endforeach()

# The archives the symbol checks compare against, by role: the two the loading program brings,
# and the project's other libraries.
set(tarvex_check_archives "")
foreach(role_target core=tarvex fexa=fexa vela=tarvex_vela kiro=tarvex_kiro extract=tarvex_extract)
  string(REPLACE "=" ";" pair ${role_target})
  list(GET pair 0 role)
  list(GET pair 1 target)
  if(TARGET ${target})
    string(APPEND tarvex_check_archives "archive|${role}|$<TARGET_FILE:${target}>\n")
  endif()
endforeach()
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/deliverables/manifest.txt
     CONTENT "${tarvex_check_archives}${TARVEX_DELIVERABLE_LINES}")
