// The linked build of the flow table: no loader, the DPI library's functions come from the process
// that holds the flow table (here the stand-in, linked into the test program).
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "frames.h"
#include "dpi.h"
#include "l7_payloads.h"

using namespace frames;

namespace {

TEST(LinkedBuild, CallsTheFunctionsOfTheHostingProcess) {
  unsetenv("LEMRA_LIB_PATH");  // the default path holds nothing on a test machine: it must not matter
  EXPECT_NE(dlsym(RTLD_DEFAULT, "lemra_detection_process_packet"), nullptr);
  EXPECT_EQ(tarvex_vela_dpi_init(), 0);
  EXPECT_EQ(tarvex_vela_is_lemra_available(), 1);

  tarvex_vela_table *t = tarvex_vela_create_table(TARVEX_VELA_L7_DETECTION, 64, 0, 0, 0);
  ASSERT_NE(t, nullptr);
  l7::Payload request = l7::http_request("www.example.com", "/linked");
  Bytes frame = eth(0x0800) + ipv4(ip4(10, 0, 0, 1), ip4(10, 0, 0, 2), 6,
                                   tcp(40000, 80, 1, 1, 0x18) + request);
  tarvex_vela_pcap_pkthdr hdr{};
  hdr.caplen = hdr.len = static_cast<uint32_t>(frame.size());
  tarvex_vela_ext_pkthdr ext{};
  tarvex_vela_process(t, frame.data(), &hdr, &ext);
  const tarvex_vela_flow_value *v = tarvex_vela_flow_get_value(t->current_flow);
  char name[32];
  EXPECT_STREQ(tarvex_vela_l7_protocol_name(t, &v->l7_protocol, name, sizeof(name)), "HTTP");
  ASSERT_NE(v->l7_metadata.http.url, nullptr);
  EXPECT_STREQ(v->l7_metadata.http.url, "/linked");
  tarvex_vela_destroy_table(t);
}

}  // namespace
