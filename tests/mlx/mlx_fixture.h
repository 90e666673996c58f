// Verbs devices of the stand-in for the verbs back end's tests: a sysfs-like directory per device
// (interface entry, out-of-buffer counter), the kernel module's information file with the
// interface's queue count, and handles that are closed at the end of each test. The fixture checks
// that every verbs object the back end created is gone once its handles are.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "kport.h"
#include "mlx_internal.h"
#include "tarvex.h"
#include "verbs_sim.h"

namespace tvx::testing {

inline void write_text(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr) << path;
  std::fputs(text.c_str(), f);
  std::fclose(f);
}

class MlxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tvx_verbs_sim_reset();
    for (const char* v : {"TARVEX_RX_QUEUE_SIZE", "TARVEX_MLX_SNIFFER_MODE", "TARVEX_HW_FILTERING_DEBUG"}) unsetenv(v);
    char templ[] = "/tmp/tvx-mlx-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    root_ = templ;
  }

  void TearDown() override {
    for (tarvex* h : handles_) tarvex_close(h);
    handles_.clear();
    EXPECT_EQ(tvx_verbs_sim_live_objects(), 0) << "verbs objects outlive their handles";
    EXPECT_EQ(tvx_verbs_sim_bad_destroys(), 0) << "a verbs object was destroyed twice or never made";
    for (const std::string& f : info_files_) std::filesystem::remove_all(std::filesystem::path(f).parent_path());
    std::filesystem::remove_all(root_);
    tvx_verbs_sim_reset();
  }

  // The interface name a test's `base` stands for: the information files of the user-space kernel
  // module are shared by the test processes that run at the same time.
  static std::string ifname_of(const std::string& base) { return base + "-" + std::to_string(getpid() % 100000); }

  // A device whose interface reports `queues` receive queues in the module's information file (no
  // file when `queues` is 0).
  std::string add_device(const std::string& name, const std::string& base, int queues, uint32_t max_ind = 512) {
    const std::string ifname = ifname_of(base);
    const std::string dir = root_ + "/" + name;
    write_text(dir + "/device/net/" + ifname + "/dev_port", "0\n");
    write_text(dir + "/ports/1/hw_counters/out_of_buffer", "0\n");
    if (queues > 0) {
      const std::string info = tvx::kport().info_path("dev/" + ifname + "/info");
      write_text(info, "Name:                      " + ifname + "\nRX Queues:                 " +
                           std::to_string(queues) + "\nTX Queues:                 " + std::to_string(queues) + "\n");
      info_files_.push_back(info);
    }
    tvx_verbs_sim_add_device(name.c_str(), dir.c_str(), max_ind);
    return dir;
  }

  // Opens a handle that the fixture closes; NULL when the open fails.
  tarvex* open(const std::string& name, uint32_t flags = TARVEX_OPEN_PROMISC, uint32_t caplen = 1536) {
    tarvex* h = tarvex_open(name.c_str(), caplen, flags);
    if (h != nullptr) handles_.push_back(h);
    return h;
  }

  void close(tarvex* h) {
    std::erase(handles_, h);
    tarvex_close(h);
  }

  static mlx_adapter* adapter_of(tarvex* h) { return static_cast<tarvex_mlx*>(h->priv_data)->adapter; }

  std::vector<tvx_verbs_sim_flow> flows(const char* dev) {
    std::vector<tvx_verbs_sim_flow> f(64);
    const int n = tvx_verbs_sim_flows(dev, f.data(), 64);
    f.resize(n);
    return f;
  }

  std::string root_;
  std::vector<std::string> info_files_;
  std::vector<tarvex*> handles_;
};

}  // namespace tvx::testing
