// The DPI library stand-in's parsers of outside input: packets (IP, TCP, UDP, HTTP, DNS and TLS
// dissection) and its custom protocol and host-category files. The first byte chooses:
//   0  packets of one flow, each as a big-endian 16-bit length and its bytes
//   1  a custom protocols file;  2  a host categories file
// Any read past a packet or a line, and any host name left unterminated, stops the run.
#include <stdlib.h>
#include <string.h>

#include <cstdint>

#include "fuzz_input_file.h"
#include "lemra_api.h"

namespace {

void *new_module() {
  void *module = lemra_init_detection_module(0);
  if (module == nullptr) abort();
  lemra_protocol_bitmask all;
  memset(&all, 0xFF, sizeof(all));
  lemra_set_protocol_detection_bitmask2(module, &all);
  lemra_finalize_initialization(module);
  return module;
}

void packets(void *module, const uint8_t *data, size_t size) {
  void *flow = calloc(1, lemra_detection_get_sizeof_lemra_flow_struct());
  if (flow == nullptr) return;
  while (size >= 2) {
    size_t length = size_t(data[0]) << 8 | data[1];
    data += 2;
    size -= 2;
    if (length > size) length = size;
    // Each packet in a buffer of its own size, so that a read past it is caught.
    auto *packet = static_cast<uint8_t *>(malloc(length != 0 ? length : 1));
    memcpy(packet, data, length);
    lemra_detection_process_packet(module, flow, packet, static_cast<uint16_t>(length), 0, nullptr);
    free(packet);
    lemra_extra_dissection_possible(module, flow);
    data += length;
    size -= length;
  }
  uint8_t guessed = 0;
  lemra_protocol p = lemra_detection_giveup(module, flow, 1, &guessed);
  const auto *view = static_cast<const lemra_flow_view *>(flow);
  if (memchr(view->host_name, '\0', sizeof(view->host_name)) == nullptr) abort();
  char name[32];
  lemra_protocol2name(module, p, name, sizeof(name));
  lemra_free_flow(flow);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  void *module = new_module();
  switch (data[0] % 3) {
    case 0: packets(module, data + 1, size - 1); break;
    case 1: {
      FuzzInputFile file("lemra_input", data + 1, size - 1);
      if (file.fd >= 0) {
        uint32_t before = lemra_get_num_supported_protocols(module);
        int rc = lemra_load_protocols_file(module, file.path);
        if (rc < 0 && lemra_get_num_supported_protocols(module) != before) abort();  // refused, yet kept
      }
      break;
    }
    case 2: {
      FuzzInputFile file("lemra_input", data + 1, size - 1);
      if (file.fd >= 0) lemra_load_categories_file(module, file.path, nullptr);
      break;
    }
  }
  lemra_exit_detection_module(module);
  return 0;
}
