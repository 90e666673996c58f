// A packet handle and queue over a frame of the test's own, placed so that its last byte is the
// last readable byte before a guard page: a hash that reads one byte too far faults.
#ifndef TARVEX_TEST_FRAME_VIEW_H
#define TARVEX_TEST_FRAME_VIEW_H

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "queue.h"

namespace tvx::testing {

class GuardedFrame {
 public:
  GuardedFrame() {
    page_ = size_t(::sysconf(_SC_PAGESIZE));
    mem_ = static_cast<uint8_t*>(::mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (mem_ == MAP_FAILED || ::mprotect(mem_ + page_, page_, PROT_NONE) != 0) std::abort();
    queue_.buffer_table = &entry_;
    queue_.handle_table = record_;
    queue_.stride = 64;
    queue_.max_pkt_len = uint32_t(page_ - kiro::kHeadroom);
    queue_.buffer_count = 1;
  }
  ~GuardedFrame() { ::munmap(mem_, 2 * page_); }
  GuardedFrame(const GuardedFrame&) = delete;
  GuardedFrame& operator=(const GuardedFrame&) = delete;

  // The first `len` bytes of `frame`, ending at the guard page.
  tarvex_kiro_pkt_buff* place(const std::vector<uint8_t>& frame, size_t len) {
    if (len > frame.size()) len = frame.size();
    uint8_t* data = mem_ + page_ - len;
    if (len) std::memcpy(data, frame.data(), len);
    entry_.virt_addr = data - kiro::kHeadroom;
    std::memset(record_, 0, sizeof record_);
    rec()->data_offset = kiro::kHeadroom;
    rec()->pkt.len = uint16_t(len);
    return &rec()->pkt;
  }
  tarvex_kiro_queue* queue() { return &queue_; }

 private:
  size_t page_ = 0;
  uint8_t* mem_ = nullptr;
  tarvex_kiro_buffer_addr entry_ = {};
  alignas(64) uint8_t record_[64] = {};
  tarvex_kiro_pkt_record* rec() { return reinterpret_cast<tarvex_kiro_pkt_record*>(record_); }
  tarvex_kiro_queue queue_ = {};
};

}  // namespace tvx::testing

#endif
