// Sends UDP frames on an interface through an AF_PACKET socket, spread over a number of flows (one
// source address each, forged as volleyr forges its frames), and reports what it sent: at a fixed
// rate in batches (the capture-rate benchmark), or with rate 0 as fast as one plain send per frame
// goes (the traffic-generator benchmark).
//
//   pktblast <interface> <packets per second, 0: no limit> <packets> [frame bytes] [flows]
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

#include "volleyr_traffic.h"

namespace {

uint64_t now_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

// Flows from 10.1.0.0 + flow to 10.2.0.1.
constexpr uint32_t kFirstSource = 0x0A010000, kDestination = 0x0A020001;

// One send per frame, no pacing, until `count` frames went out; frames the device had no room for
// are tried again.
int send_plain(int fd, const volleyr_packet* f, uint64_t count, uint64_t* failed) {
  for (uint64_t sent = 0; sent < count;) {
    if (send(fd, f->data, f->len, 0) == ssize_t(f->len)) {
      sent++;
      f = f->next;
    } else if (errno == ENOBUFS || errno == EAGAIN) {
      (*failed)++;
    } else {
      perror("send");
      return -1;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: %s <interface> <packets per second, 0: no limit> <packets> [frame bytes] [flows]\n", argv[0]);
    return 2;
  }
  const char* ifname = argv[1];
  const uint64_t rate = strtoull(argv[2], nullptr, 10), count = strtoull(argv[3], nullptr, 10);
  uint32_t size = argc > 4 ? uint32_t(strtoul(argv[4], nullptr, 10)) : 64;
  const uint32_t flows = argc > 5 ? uint32_t(strtoul(argv[5], nullptr, 10)) : 64;
  if (size < 60) size = 60;
  if (size > 1514) size = 1514;
  if (flows == 0 || flows > 65535) {
    fprintf(stderr, "flows (1-65535) must be positive\n");
    return 2;
  }

  // Protocol 0: the socket only sends. Bound to all protocols it would also take in a copy of
  // every frame sent on the interface, its own included.
  int fd = socket(AF_PACKET, SOCK_RAW, 0);
  if (fd < 0) {
    perror("socket");
    return 1;
  }
  struct sockaddr_ll sll = {};
  sll.sll_family = AF_PACKET;
  sll.sll_ifindex = int(if_nametoindex(ifname));
  if (sll.sll_ifindex == 0 || bind(fd, reinterpret_cast<sockaddr*>(&sll), sizeof(sll)) != 0) {
    perror(ifname);
    return 1;
  }

  volleyr_packet* trace = build_traffic(flows, uint16_t(size), kFirstSource, kDestination);
  if (trace == nullptr) return 1;
  std::vector<const volleyr_packet*> by_flow;
  for (const volleyr_packet* f = trace; by_flow.size() < flows; f = f->next) by_flow.push_back(f);
  uint64_t sent = 0, failed = 0;
  const uint64_t start = now_ns();
  if (rate == 0) {
    if (send_plain(fd, trace, count, &failed) != 0) return 1;
    sent = count;
  }
  constexpr unsigned kBatch = 32;
  struct mmsghdr msgs[kBatch];
  struct iovec iov[kBatch];

  while (rate != 0 && sent + failed < count) {
    // Wait until the schedule allows the next batch.
    const uint64_t due = start + (sent + failed) * 1000000000ull / rate;
    while (now_ns() < due) {
    }
    unsigned n = 0;
    const uint64_t target = (now_ns() - start) * rate / 1000000000ull + 1;
    for (; n < kBatch && sent + failed + n < count && sent + failed + n < target; n++) {
      const volleyr_packet* f = by_flow[(sent + failed + n) % flows];
      iov[n].iov_base = f->data;
      iov[n].iov_len = f->len;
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
  volleyr_free_traffic(trace);
  return 0;
}
