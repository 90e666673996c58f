// Sends UDP frames on an interface at a fixed rate through an AF_PACKET socket, spread over a
// number of flows, and reports what it sent. Used by the capture-rate benchmark on a veth pair.
//
//   pktblast <interface> <packets per second> <packets> [frame bytes] [flows]
#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "frames.h"

namespace {

uint64_t now_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

// UDP from 10.1.<flow> to 10.2.0.1:5001, zero-padded to `size` bytes.
frames::Bytes frame(uint32_t flow, uint32_t size) {
  const uint16_t sport = uint16_t(10000 + flow % 50000);
  return frames::eth(0x0800, {}, {.dst = {0x02, 0, 0, 0, 0, 0xbb}, .src = {0x02, 0, 0, 0, 0, 0xaa}}) +
         frames::ipv4(frames::ip4(10, 1, uint8_t(flow >> 8), uint8_t(flow)), frames::ip4(10, 2, 0, 1), 17,
                      frames::udp(sport, 5001, frames::Bytes(size - 42, 0)));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: %s <interface> <packets per second> <packets> [frame bytes] [flows]\n", argv[0]);
    return 2;
  }
  const char* ifname = argv[1];
  const uint64_t rate = strtoull(argv[2], nullptr, 10), count = strtoull(argv[3], nullptr, 10);
  uint32_t size = argc > 4 ? uint32_t(strtoul(argv[4], nullptr, 10)) : 64;
  const uint32_t flows = argc > 5 ? uint32_t(strtoul(argv[5], nullptr, 10)) : 64;
  if (size < 60) size = 60;
  if (size > 1514) size = 1514;
  if (rate == 0 || flows == 0 || flows > 65535) {
    fprintf(stderr, "rate and flows (1-65535) must be positive\n");
    return 2;
  }

  int fd = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
  if (fd < 0) {
    perror("socket");
    return 1;
  }
  struct sockaddr_ll sll = {};
  sll.sll_family = AF_PACKET;
  sll.sll_protocol = htons(ETH_P_ALL);
  sll.sll_ifindex = int(if_nametoindex(ifname));
  if (sll.sll_ifindex == 0 || bind(fd, reinterpret_cast<sockaddr*>(&sll), sizeof(sll)) != 0) {
    perror(ifname);
    return 1;
  }

  std::vector<frames::Bytes> trace;
  for (uint32_t i = 0; i < flows; i++) trace.push_back(frame(i, size));
  constexpr unsigned kBatch = 32;
  struct mmsghdr msgs[kBatch];
  struct iovec iov[kBatch];

  const uint64_t start = now_ns();
  uint64_t sent = 0, failed = 0;
  while (sent + failed < count) {
    // Wait until the schedule allows the next batch.
    const uint64_t due = start + (sent + failed) * 1000000000ull / rate;
    while (now_ns() < due) {
    }
    unsigned n = 0;
    const uint64_t target = (now_ns() - start) * rate / 1000000000ull + 1;
    for (; n < kBatch && sent + failed + n < count && sent + failed + n < target; n++) {
      const auto& f = trace[(sent + failed + n) % flows];
      iov[n].iov_base = const_cast<uint8_t*>(f.data());
      iov[n].iov_len = f.size();
      memset(&msgs[n], 0, sizeof(msgs[n]));
      msgs[n].msg_hdr.msg_iov = &iov[n];
      msgs[n].msg_hdr.msg_iovlen = 1;
    }
    // the wait above makes the schedule due for at least one frame
    int rc = sendmmsg(fd, msgs, n, 0);
    if (rc < 0) {
      if (errno == ENOBUFS || errno == EAGAIN) {
        failed += n;
        continue;
      }
      perror("sendmmsg");
      return 1;
    }
    sent += unsigned(rc);
    failed += n - unsigned(rc);
  }
  const double secs = double(now_ns() - start) / 1e9;
  printf("sent %llu failed %llu in %.3f s (%.0f pps)\n", (unsigned long long)sent, (unsigned long long)failed, secs,
         double(sent) / secs);
  close(fd);
  return 0;
}
