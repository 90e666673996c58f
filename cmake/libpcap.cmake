# libpcap with the adapter's branches (core/pcap_adapter): Debian's libpcap source package, which
# scripts/setup.sh fetches into a cache outside the repository, patched in the build tree and
# compiled here once per build tree, with only the Linux live capture, file reading and the filter
# compiler (no D-Bus, RDMA, Bluetooth, USB or netfilter capture, no remote capture).
#
# Every target that links PkgConfig::PCAP gets this libpcap with the adapter (core/pcap_adapter)
# instead of the system's, so a process has one libpcap, and that one carries the adapter.
# core/pcap_adapter also builds the drop-in shared libpcap.so.0.8.

if(DEFINED ENV{TARVEX_CACHE_DIR})
  set(tarvex_cache_default "$ENV{TARVEX_CACHE_DIR}")
elseif(DEFINED ENV{XDG_CACHE_HOME})
  set(tarvex_cache_default "$ENV{XDG_CACHE_HOME}/tarvex")
else()
  set(tarvex_cache_default "$ENV{HOME}/.cache/tarvex")
endif()
set(TARVEX_LIBPCAP_SOURCE "${tarvex_cache_default}/libpcap-1.10.3" CACHE PATH
    "Debian's libpcap 1.10.3 source, unpacked (scripts/setup.sh fetches it)")

if(NOT EXISTS "${TARVEX_LIBPCAP_SOURCE}/pcap-linux.c" OR NOT EXISTS "${TARVEX_LIBPCAP_SOURCE}/grammar.y.in")
  message(FATAL_ERROR
    "libpcap source not found in ${TARVEX_LIBPCAP_SOURCE}. Run scripts/setup.sh (it fetches Debian's "
    "libpcap 1.10.3 source package), or point TARVEX_LIBPCAP_SOURCE at an unpacked copy.")
endif()

find_program(TARVEX_FLEX flex REQUIRED)
find_program(TARVEX_BISON bison REQUIRED)
find_program(TARVEX_PATCH patch REQUIRED)

# The patched copy is remade whenever the patch or the source changes.
set(tarvex_pcap_patch "${PROJECT_SOURCE_DIR}/core/pcap_adapter/libpcap-tarvex.patch")
set(TARVEX_LIBPCAP_DIR "${CMAKE_BINARY_DIR}/libpcap")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${tarvex_pcap_patch}"
                                                               "${TARVEX_LIBPCAP_SOURCE}/.tarvex-source-ok")
file(SHA256 "${tarvex_pcap_patch}" tarvex_pcap_patch_hash)
set(tarvex_pcap_stamp "${TARVEX_LIBPCAP_SOURCE}|${tarvex_pcap_patch_hash}")
set(tarvex_pcap_stamp_file "${TARVEX_LIBPCAP_DIR}/.tarvex-patched")
set(tarvex_pcap_old_stamp "")
if(EXISTS "${tarvex_pcap_stamp_file}")
  file(READ "${tarvex_pcap_stamp_file}" tarvex_pcap_old_stamp)
endif()
if(NOT tarvex_pcap_old_stamp STREQUAL tarvex_pcap_stamp)
  file(REMOVE_RECURSE "${TARVEX_LIBPCAP_DIR}")
  file(COPY "${TARVEX_LIBPCAP_SOURCE}/" DESTINATION "${TARVEX_LIBPCAP_DIR}" PATTERN ".pc" EXCLUDE PATTERN "debian" EXCLUDE)
  execute_process(COMMAND "${TARVEX_PATCH}" -p1 --quiet --input "${tarvex_pcap_patch}"
                  WORKING_DIRECTORY "${TARVEX_LIBPCAP_DIR}" RESULT_VARIABLE tarvex_pcap_patch_rc)
  if(NOT tarvex_pcap_patch_rc EQUAL 0)
    message(FATAL_ERROR "core/pcap_adapter/libpcap-tarvex.patch does not apply to ${TARVEX_LIBPCAP_SOURCE}")
  endif()
  file(WRITE "${tarvex_pcap_stamp_file}" "${tarvex_pcap_stamp}")
endif()

# What libpcap's configure step would find on Debian's glibc; written out instead of probed.
set(tarvex_pcap_gen "${CMAKE_BINARY_DIR}/libpcap-gen")
file(MAKE_DIRECTORY "${tarvex_pcap_gen}")
file(WRITE "${tarvex_pcap_gen}/config.h.new" [=[
#define HAVE_ASPRINTF 1
#define HAVE_VASPRINTF 1
#define HAVE_DECL_ETHER_HOSTTON 1
#define HAVE_ETHER_HOSTTON 1
#define NETINET_ETHER_H_DECLARES_ETHER_HOSTTON 1
#define HAVE_FSEEKO 1
#define HAVE_GNU_STRERROR_R 1
#define HAVE_INTTYPES_H 1
#define HAVE_STDINT_H 1
#define HAVE_SYS_TYPES_H 1
#define HAVE_UNISTD_H 1
#define HAVE_LINUX_GETNETBYNAME_R 1
#define HAVE_LINUX_GETPROTOBYNAME_R 1
#define HAVE_LINUX_NET_TSTAMP_H 1
#define HAVE_LINUX_WIRELESS_H 1
#define HAVE_NETPACKET_PACKET_H 1
#define HAVE_SNPRINTF 1
#define HAVE_VSNPRINTF 1
#define HAVE_SOCKLEN_T 1
#define HAVE_STRERROR 1
#define HAVE_STRTOK_R 1
#define HAVE_STRUCT_SOCKADDR_STORAGE 1
#define HAVE_STRUCT_TPACKET_AUXDATA_TP_VLAN_TCI 1
#define HAVE_VSYSLOG 1
#define HAVE___ATOMIC_LOAD_N 1
#define HAVE___ATOMIC_STORE_N 1
#define INET6 1
#define STRINGS_H_DECLARES_FFS 1
#define PACKAGE_NAME "pcap"
#define PACKAGE_STRING "pcap 1.10.3"
#define PACKAGE_VERSION "1.10.3"
]=])
file(COPY_FILE "${tarvex_pcap_gen}/config.h.new" "${tarvex_pcap_gen}/config.h" ONLY_IF_DIFFERENT)

# Scanner and grammar, generated as libpcap's own build does.
file(READ "${TARVEX_LIBPCAP_DIR}/grammar.y.in" tarvex_grammar)
string(REPLACE "@REENTRANT_PARSER@" "%define api.pure" tarvex_grammar "${tarvex_grammar}")
file(WRITE "${tarvex_pcap_gen}/grammar.y.new" "${tarvex_grammar}")
file(COPY_FILE "${tarvex_pcap_gen}/grammar.y.new" "${tarvex_pcap_gen}/grammar.y" ONLY_IF_DIFFERENT)
add_custom_command(
  OUTPUT "${tarvex_pcap_gen}/grammar.c" "${tarvex_pcap_gen}/grammar.h"
  COMMAND "${TARVEX_BISON}" -p pcap_ -o "${tarvex_pcap_gen}/grammar.c" -d "${tarvex_pcap_gen}/grammar.y"
  DEPENDS "${tarvex_pcap_gen}/grammar.y" VERBATIM)
add_custom_command(
  OUTPUT "${tarvex_pcap_gen}/scanner.c" "${tarvex_pcap_gen}/scanner.h"
  COMMAND "${TARVEX_FLEX}" -P pcap_ "--header-file=${tarvex_pcap_gen}/scanner.h" --nounput
          "-o${tarvex_pcap_gen}/scanner.c" "${TARVEX_LIBPCAP_DIR}/scanner.l"
  DEPENDS "${TARVEX_LIBPCAP_DIR}/scanner.l" VERBATIM)
set_source_files_properties("${tarvex_pcap_gen}/scanner.c" PROPERTIES OBJECT_DEPENDS "${tarvex_pcap_gen}/grammar.h")
set_source_files_properties("${tarvex_pcap_gen}/grammar.c" PROPERTIES OBJECT_DEPENDS "${tarvex_pcap_gen}/scanner.h")

set(tarvex_pcap_sources
  bpf_dump.c bpf_filter.c bpf_image.c etherent.c fmtutils.c gencode.c nametoaddr.c optimize.c
  pcap-common.c pcap-usb-linux-common.c pcap-util.c pcap.c savefile.c sf-pcapng.c sf-pcap.c
  missing/strlcat.c missing/strlcpy.c pcap-linux.c fad-getad.c)
list(TRANSFORM tarvex_pcap_sources PREPEND "${TARVEX_LIBPCAP_DIR}/")

# libpcap's objects, compiled once and shared by the capture core's link and the drop-in library.
# Its own sources are not ours to warn about.
add_library(tarvex_libpcap_obj OBJECT ${tarvex_pcap_sources} "${tarvex_pcap_gen}/grammar.c" "${tarvex_pcap_gen}/scanner.c")
target_compile_definitions(tarvex_libpcap_obj PRIVATE BUILDING_PCAP HAVE_CONFIG_H _GNU_SOURCE)
target_compile_options(tarvex_libpcap_obj PRIVATE -w)
set_target_properties(tarvex_libpcap_obj PROPERTIES C_STANDARD 99 C_EXTENSIONS ON)
target_include_directories(tarvex_libpcap_obj
  PUBLIC "${TARVEX_LIBPCAP_DIR}"
  PRIVATE "${tarvex_pcap_gen}" "${PROJECT_SOURCE_DIR}/core/pcap_adapter")

# Its headers and the adapter's, seen as system headers as the system's libpcap headers would be.
add_library(tarvex_pcap_headers INTERFACE)
target_include_directories(tarvex_pcap_headers SYSTEM INTERFACE "${TARVEX_LIBPCAP_DIR}"
                                                                 "${PROJECT_SOURCE_DIR}/core/pcap_adapter/include")

# The whole tree links this libpcap: the system's stays out of every program, test and library.
# The adapter inside it calls the capture core, which calls libpcap: the core carries both, as
# objects on the link line of whatever links it (core/CMakeLists.txt), so PkgConfig::PCAP stands
# for the core here, and no target depends on one that depends on it.
set_target_properties(PkgConfig::PCAP PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ""
  INTERFACE_LINK_LIBRARIES tarvex
  INTERFACE_LINK_DIRECTORIES ""
  INTERFACE_LINK_OPTIONS ""
  INTERFACE_COMPILE_OPTIONS "")
