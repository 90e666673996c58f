// Silicom timestamp cards: detection through /proc/net/tstamp and the control device /dev/tsctl0,
// and the trailers: a full one (tag 0xC3: seconds and nanoseconds), a compact one (tag 0xC2:
// nanoseconds only) and the 8 bytes around the frame end of the card's CRC mode (kind 2).
#include "tscard.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>

#include "tvx/bytes.h"

namespace tvx::kiro {
namespace {

constexpr uint8_t kTagFull = 0xC3, kTagCompact = 0xC2;
constexpr uint8_t kKindTagged = 1, kKindCrcMode = 2;

constexpr const char* kTstampDir = "/proc/net/tstamp";
constexpr const char* kControlDevice = "/dev/tsctl0";
// The card's published requests: the port's own status, and the status with its partner port.
constexpr unsigned long kPortStatus = 0xC0804A0A;
constexpr unsigned long kPartnerStatus = 0xC0804A0B;
constexpr size_t kRecordLen = 128;

class ControlDevice final : public TscardControl {
 public:
  explicit ControlDevice(int fd) : fd_(fd) {}
  ~ControlDevice() override { ::close(fd_); }
  int request(unsigned long code, uint8_t record[kRecordLen]) override { return ::ioctl(fd_, code, record); }

 private:
  int fd_;
};

// The status word of a request for `ifindex` (record zeroed first); false when the request fails.
bool ask(TscardControl* control, unsigned long code, uint32_t ifindex, uint8_t record[kRecordLen], int32_t* status) {
  std::memset(record, 0, kRecordLen);
  std::memcpy(record + 8, &ifindex, sizeof(ifindex));
  if (control->request(code, record) < 0) return false;
  std::memcpy(status, record, sizeof(*status));
  return true;
}

bool is_directory(int dir_fd, const struct dirent* e) {
  if (e->d_type != DT_UNKNOWN) return e->d_type == DT_DIR;
  struct stat st;
  return ::fstatat(dir_fd, e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

bool crc_timestamps_in(const char* dir) {
  DIR* d = ::opendir(dir);
  if (!d) return false;
  std::string card;
  while (const struct dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.' && is_directory(::dirfd(d), e)) {
      card = e->d_name;
      break;
    }
  }
  ::closedir(d);
  if (card.empty()) return false;
  FILE* f = std::fopen((std::string(dir) + "/" + card + "/ts_crc").c_str(), "r");
  if (!f) return false;
  char line[31] = {0};
  const bool read = std::fgets(line, sizeof(line), f) != nullptr;
  std::fclose(f);
  return read && std::strncmp(line, "off", 3) == 0;
}

int tscard_kind(uint32_t ifindex, TscardControl* control) {
  uint8_t record[kRecordLen];
  int32_t status = 0;
  if (!ask(control, kPortStatus, ifindex, record, &status) || status < 0) return 0;
  if (status > 0) return kKindTagged;
  // Status 0: the card may sit on the partner port of a pair.
  if (!ask(control, kPartnerStatus, ifindex, record, &status) || status == 0) return 0;
  int32_t partner;
  std::memcpy(&partner, record + 64, sizeof(partner));
  if (partner < 0) return 0;
  if (!ask(control, kPortStatus, uint32_t(partner), record, &status) || status < 0) return 0;
  return kKindTagged;
}

}  // namespace tvx::kiro

extern "C" {

using tvx::kiro::kKindCrcMode;
using tvx::kiro::kTagCompact;
using tvx::kiro::kTagFull;

int __is_silicom_crc_ts_enabled(void) { return tvx::kiro::crc_timestamps_in(tvx::kiro::kTstampDir) ? 1 : 0; }

int is_tscard(const char* device_name, uint32_t ifindex) {
  if (device_name && __is_silicom_crc_ts_enabled()) return kKindCrcMode;
  const int fd = ::open(tvx::kiro::kControlDevice, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  tvx::kiro::ControlDevice control(fd);
  return tvx::kiro::tscard_kind(ifindex, &control);
}

// A frame too short to hold the trailer its tag names has none: nothing before the frame start
// is read.
int read_silicom_ts(struct timespec *ts, uint8_t *trailer_len, const uint8_t *data, uint32_t len, uint8_t kind) {
  *trailer_len = 0;
  if (kind == kKindCrcMode) {
    if (len < 4) return 0;
    ts->tv_sec = tvx::load_be32(data + len - 4);
    ts->tv_nsec = tvx::load_be32(data + len) & 0x7FFFFFFF;
    *trailer_len = 4;
    return 1;
  }
  if (len == 0) return 0;
  for (uint32_t offset : {0u, 4u}) {
    const uint8_t tag = data[len - 1 + offset];
    if (tag == kTagFull) {
      if (len < 9) return 0;
      ts->tv_sec = tvx::load_be32(data + len - 9);
      ts->tv_nsec = tvx::load_be32(data + len - 5);
      *trailer_len = uint8_t(9 - offset);
      return 1;
    }
    if (tag == kTagCompact) {
      if (len < 5) return 0;
      const uint32_t ns = tvx::load_be32(data + len - 5);
      if (ns < uint64_t(ts->tv_nsec)) ts->tv_sec++;  // a new second began
      ts->tv_nsec = ns;
      *trailer_len = 5;
      return 1;
    }
  }
  return 0;
}

}  // extern "C"
