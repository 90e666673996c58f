// A program that offers the capture core and the filter-language library to the libraries it
// loads, as the shared back-end libraries and the shared zero-copy library expect: each library of
// the build opens with every symbol bound at once, carries no copy of the two, and one of its
// functions calls back into them.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>

#include "fexa.h"
#include "hosted_libraries.h"
#include "hugepage_namespace.h"
#include "tarvex.h"
#include "tarvex_kiro.h"

// Failure messages name the library.
inline void PrintTo(const HostedLibraryFile& file, std::ostream* out) { *out << file.name; }

namespace {

using namespace tvx::testing;

template <typename F>
F* function_of(void* library, const char* name) {
  return reinterpret_cast<F*>(dlsym(library, name));
}

// A UDP frame from 10.0.0.1:1234 to 10.0.0.2:5678 with four bytes of payload.
constexpr unsigned char kUdpFrame[] = {
    0x02, 0, 0, 0, 0, 0x02, 0x02, 0, 0, 0, 0, 0x01, 0x08, 0x00,                // Ethernet, IPv4
    0x45, 0, 0, 32, 0, 0, 0x40, 0, 64, 17, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2,     // IPv4, UDP
    0x04, 0xD2, 0x16, 0x2E, 0, 12, 0, 0,                                        // 1234 -> 5678
    'p', 'i', 'n', 'g'};

void probe_stand_in(void* library) {
  auto* match = function_of<int(const unsigned char*, unsigned, const char*)>(library, "tarvex_probe_backend_match");
  ASSERT_NE(match, nullptr);
  struct Case {
    const char* filter;
    int expected;
  } cases[] = {{"udp and dst port 5678", 1}, {"src port 1234", 1}, {"tcp", 0}, {"udp and port 53", 0}, {"udp and (", -1}};
  for (const Case& c : cases)
    EXPECT_EQ(match(kUdpFrame, sizeof kUdpFrame, c.filter), c.expected) << c.filter;
}

// Opens a one-copy device queue on the loopback device: the library opens a capture handle with
// the loading program's tarvex_open and compiles a filter with its BPF calls.
void probe_zero_copy(void* library) {
  if (const std::string& why = enter_hugepage_namespace(); !why.empty()) GTEST_SKIP() << why;
  auto* create = function_of<decltype(tarvex_kiro_create_cluster)>(library, "tarvex_kiro_create_cluster");
  auto* destroy = function_of<decltype(tarvex_kiro_destroy_cluster)>(library, "tarvex_kiro_destroy_cluster");
  auto* open_device = function_of<decltype(tarvex_kiro_open_device)>(library, "tarvex_kiro_open_device");
  auto* close_device = function_of<decltype(tarvex_kiro_close_device)>(library, "tarvex_kiro_close_device");
  auto* set_filter = function_of<decltype(tarvex_kiro_set_bpf_filter)>(library, "tarvex_kiro_set_bpf_filter");
  ASSERT_TRUE(create && destroy && open_device && close_device && set_filter);

  tarvex_kiro_cluster* cluster = create(11, 2048, 0, 1024, -1, kHugeMount, 0);
  ASSERT_NE(cluster, nullptr) << std::strerror(errno);
  tarvex_kiro_queue* queue = open_device(cluster, "lo", TARVEX_KIRO_QUEUE_MODE_RECV, 0);
  EXPECT_NE(queue, nullptr) << "the capture handle on lo: " << std::strerror(errno);
  if (queue) {
    char filter[] = "udp";
    EXPECT_EQ(set_filter(queue, filter), 0);
    close_device(queue);
  }
  destroy(cluster);
}

// A vendor back end lists its devices through the capture core's run-time library loader.
std::function<void(void*)> probe_device_list(const char* function) {
  return [function](void* library) {
    auto* list = function_of<tarvex_if_t*()>(library, function);
    ASSERT_NE(list, nullptr) << function;
    if (tarvex_if_t* devices = list()) tarvex_freealldevs(devices);
  };
}

std::function<void(void*)> probe_for(const std::string& name) {
  if (name == "tarvex_probe_backend") return probe_stand_in;
  if (name == "libtarvex_kiro") return probe_zero_copy;
  if (name == "tarvex_mod_mlx") return probe_device_list("tarvex_mlx_findalldevs");
  if (name == "tarvex_mod_nt") return probe_device_list("tarvex_nt_findalldevs");
  if (name == "tarvex_mod_fiberblaze") return probe_device_list("tarvex_fb_findalldevs");
  return nullptr;
}

class HostedLibrary : public ::testing::TestWithParam<HostedLibraryFile> {
 protected:
  void SetUp() override {
    library = dlopen(GetParam().path, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << "every symbol binds at load: " << dlerror();
  }
  void TearDown() override {
    if (library) dlclose(library);
  }
  void* library = nullptr;
};

TEST_P(HostedLibrary, CarriesNoCopyOfTheCoreOrTheFilterLibrary) {
  for (const char* name : {"tarvex_open", "tarvex_parse_pkt", "tarvex_parse_bpf_filter", "fexa_parse", "fexa_match"})
    EXPECT_EQ(dlsym(library, name), nullptr) << name << " is inside " << GetParam().name;
}

TEST_P(HostedLibrary, CallsBackIntoTheLoadingProgram) {
  const auto probe = probe_for(GetParam().name);
  ASSERT_TRUE(probe) << "no probe for " << GetParam().name << ": add one above";
  probe(library);
}

INSTANTIATE_TEST_SUITE_P(Built, HostedLibrary, ::testing::ValuesIn(kHostedLibraryFiles),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
