// The order in which the per-processor rings are merged: a winner tree over the devices, keyed by
// the time of each device's next event. Delivering an event changes only the winner's key, so a
// receive replays one path of the tree (log2 of the device count comparisons) instead of comparing
// every device's next event again.
//
// A key is the event time followed by the device number, so that equal times go to the lower
// device and no two devices ever hold the same key; a device with nothing to offer holds a key above
// every event's.
#pragma once

#include <cstdint>

#include "tarvex_sysdig.h"

namespace tvx::sysdig {

class EventTournament {
 public:
  static constexpr unsigned kMaxLeaves = TARVEX_SYSDIG_MAX_DEVICES;
  static_assert((kMaxLeaves & (kMaxLeaves - 1)) == 0, "the tree's leaves are a power of two");

  // `devices` leaves (1 to kMaxLeaves), every one empty.
  void clear(unsigned devices) {
    leaves_ = 2;  // at least one match, so that the winner is always a node
    while (leaves_ < devices) leaves_ *= 2;
    for (unsigned i = 0; i < leaves_; i++) key_[i] = kEmpty;
    for (unsigned k = 1; k < leaves_; k++) node_[k] = 0;
  }

  // The device's next event is at `time`.
  void offer(unsigned device, uint64_t time) {
    key_[device] = (Key{time} << 8) | device;
    replay(device);
  }

  // The device has nothing to offer.
  void withdraw(unsigned device) {
    key_[device] = kEmpty;
    replay(device);
  }

  bool empty() const { return key_[node_[1]] == kEmpty; }
  // The device holding the oldest event (meaningful when not empty).
  unsigned winner() const { return node_[1]; }
  uint64_t winner_time() const { return static_cast<uint64_t>(key_[node_[1]] >> 8); }

 private:
  using Key = unsigned __int128;
  static constexpr Key kEmpty = ~Key{0};
  static_assert(kMaxLeaves <= 256, "a device number fits below the key's time");

  // Plays the device's path from its leaf to the root again: at each level the path's winner so
  // far meets the winner of the sibling subtree, which did not change.
  void replay(unsigned device) {
    unsigned best = device;
    Key best_key = key_[device];
    for (unsigned k = leaves_ + device; k > 1; k >>= 1) {
      const unsigned sibling = k ^ 1;
      const unsigned other = sibling >= leaves_ ? sibling - leaves_ : node_[sibling];
      if (key_[other] < best_key) {
        best = other;
        best_key = key_[other];
      }
      node_[k >> 1] = static_cast<uint8_t>(best);
    }
  }

  Key key_[kMaxLeaves];
  uint8_t node_[kMaxLeaves];  // node_[k], 1 <= k < leaves_: the winner of the subtree under k
  unsigned leaves_;
};

}  // namespace tvx::sysdig
