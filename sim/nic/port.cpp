// The ring engine of the simulated NICs: the hardware side of every family, stepped by tests.
//
// Receive: the NIC owns the descriptors from its head up to the tail the driver published. A frame
// goes into the descriptor at the head, which must hold a buffer the driver armed; the descriptor
// is written back with the done bit last and the head moves on. With the head at the tail there is
// no descriptor: the frame is dropped and counted.
// Transmit: every descriptor from the head up to the tail is a frame (or a piece of one) to send;
// each is marked done as it goes.
// Head and tail live in the register window, where the driver reads and writes them too.
#include "port.h"

#include <net/if.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "dma.h"

namespace tvx::simnic {
namespace {

constexpr size_t kPage = 4096;
// Room behind the last descriptor for the words some families keep there (head write-back,
// shadow tails).
constexpr size_t kRingSpare = 64;

size_t ring_bytes(uint32_t slots, uint32_t desc_size) {
  return (size_t(slots) * desc_size + kRingSpare + kPage - 1) & ~(kPage - 1);
}

const uint32_t* crc_table() {
  static const auto table = [] {
    static uint32_t t[256];
    for (uint32_t i = 0; i < 256; i++) {
      uint32_t c = i;
      for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  return table;
}

}  // namespace

uint32_t frame_check_sequence(const uint8_t* data, size_t len) {
  const uint32_t* table = crc_table();
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < len; i++) c = table[(c ^ data[i]) & 0xFF] ^ (c >> 8);
  return ~c;
}

bool SharedMemory::create(const char* name, size_t bytes) {
  fd = ::memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) return false;
  if (::ftruncate(fd, off_t(bytes)) != 0) {
    release();
    return false;
  }
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    release();
    return false;
  }
  base = static_cast<uint8_t*>(p);
  len = bytes;
  return true;
}

void SharedMemory::release() {
  if (base) ::munmap(base, len);
  if (fd >= 0) ::close(fd);
  fd = -1;
  base = nullptr;
  len = 0;
}

void* SharedMemory::map(size_t bytes) const {
  if (bytes == 0 || bytes > len) {
    errno = EINVAL;
    return MAP_FAILED;
  }
  return ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
}

SimPort::SimPort(const PortConfig& config, const Codec& codec) : config_(config), codec_(codec), queues_(config.queues) {
  if (config.queues == 0 || config.rx_slots < 2 || config.tx_slots < 2) return;
  if (!regs_.create("simnic-registers", codec.register_window())) return;
  codec.reset_registers(regs_.base, config);
  for (Queue& q : queues_) {
    if (!q.rx.create("simnic-rx", ring_bytes(config.rx_slots, codec.rx_desc_size())) ||
        !q.tx.create("simnic-tx", ring_bytes(config.tx_slots, codec.tx_desc_size())))
      return;
  }
  ready_ = true;
}

SimPort::~SimPort() {
  for (Queue& q : queues_) {
    q.rx.release();
    q.tx.release();
  }
  regs_.release();
}

uint32_t SimPort::load_reg(uint32_t offset) const {
  return __atomic_load_n(register_at(regs_.base, offset), __ATOMIC_ACQUIRE);
}

void SimPort::store_reg(uint32_t offset, uint32_t value) {
  __atomic_store_n(register_at(regs_.base, offset), value, __ATOMIC_RELEASE);
}

void SimPort::violation(std::string what) { violations_.push_back(config_.ifname + ": " + what); }

bool SimPort::receive(uint16_t qn, const Frame& frame, const RxMeta& meta) {
  std::lock_guard<std::mutex> g(lock_);
  if (qn >= queues_.size() || !link_up_) return false;
  Queue& q = queues_[qn];
  const QueueRegisters r = codec_.queue_registers(qn);
  const uint32_t slots = config_.rx_slots;
  const uint32_t head = load_reg(r.rx_head), tail = load_reg(r.rx_tail);
  if (head >= slots || tail >= slots) {
    violation("receive head " + std::to_string(head) + " or tail " + std::to_string(tail) + " outside the ring");
    return false;
  }
  const size_t fcs = codec_.keeps_fcs() ? 4 : 0;
  const size_t header = codec_.rx_header_len(meta);  // a timestamp header in front of the frame
  const size_t len = header + frame.size() + fcs;
  const bool spread = codec_.rx_spreads_frames();
  if ((!spread && len > config_.rx_buffer) || len > 0xFFFF) return false;
  // A frame takes all its descriptors at once; with too few handed over it is dropped and counted.
  const uint32_t pieces = spread && len > config_.rx_buffer ? uint32_t((len + config_.rx_buffer - 1) / config_.rx_buffer) : 1;
  if ((tail + slots - head) % slots < pieces) {
    q.dropped++;
    codec_.count_drop(regs_.base, qn, config_.model);
    return false;
  }

  // Every descriptor of the frame must hold a buffer before any is written.
  std::vector<uint8_t*> descs(pieces), buffers(pieces);
  for (uint32_t i = 0; i < pieces; i++) {
    const uint32_t slot = (head + i) % slots;
    descs[i] = q.rx.base + size_t(slot) * codec_.rx_desc_size();
    uint64_t dma = 0;
    if (!codec_.rx_buffer(descs[i], &dma)) {
      violation("receive descriptor " + std::to_string(slot) + " handed over without a buffer");
      return false;
    }
    buffers[i] = dma_space().translate(dma, config_.rx_buffer);
    if (!buffers[i]) {
      violation("receive descriptor " + std::to_string(slot) + " points at unknown memory");
      return false;
    }
  }
  Frame wire(header, 0);  // the header's bytes are the codec's, written below
  wire.insert(wire.end(), frame.begin(), frame.end());
  if (fcs) {
    const uint32_t crc = frame_check_sequence(frame.data(), frame.size());
    const auto* crc_bytes = reinterpret_cast<const uint8_t*>(&crc);  // sent least significant byte first
    wire.insert(wire.end(), crc_bytes, crc_bytes + sizeof(crc));
  }
  for (uint32_t i = 0; i < pieces; i++) {
    const size_t off = size_t(i) * config_.rx_buffer;
    std::memcpy(buffers[i], wire.data() + off, std::min<size_t>(config_.rx_buffer, wire.size() - off));
  }
  codec_.rx_stamp(regs_.base, buffers[0], meta);
  // The write-backs come last: a descriptor reads as done only once its data is in place.
  for (uint32_t i = 0; i < pieces; i++) {
    const size_t off = size_t(i) * config_.rx_buffer;
    const size_t piece = std::min<size_t>(config_.rx_buffer, wire.size() - off);
    if (spread)
      codec_.rx_write_back_piece(descs[i], uint32_t(piece), i + 1 == pieces, meta);
    else
      codec_.rx_write_back(descs[i], uint32_t(len), meta);
  }
  store_reg(r.rx_head, (head + pieces) % slots);
  return true;
}

std::vector<Frame> SimPort::transmit(uint16_t qn, size_t max) {
  std::lock_guard<std::mutex> g(lock_);
  std::vector<Frame> out;
  if (qn >= queues_.size() || !link_up_) return out;
  Queue& q = queues_[qn];
  const QueueRegisters r = codec_.queue_registers(qn);
  const uint32_t slots = config_.tx_slots;
  uint32_t head = load_reg(r.tx_head);
  const uint32_t tail = load_reg(r.tx_tail);
  if (head >= slots || tail >= slots) {
    violation("transmit head " + std::to_string(head) + " or tail " + std::to_string(tail) + " outside the ring");
    return out;
  }
  Frame pending;
  bool stamp = false;  // the frame under way was asked for its transmit time
  while (head != tail && out.size() < max) {
    uint8_t* desc = q.tx.base + size_t(head) * codec_.tx_desc_size();
    TxPiece piece;
    if (!codec_.tx_read(desc, &piece)) {
      violation("transmit descriptor " + std::to_string(head) + " handed over without a frame");
      break;
    }
    if (piece.context) {
      stamp = piece.timestamp;
    } else {
      const uint8_t* data = dma_space().translate(piece.dma, piece.len);
      if (!data) {
        violation("transmit descriptor " + std::to_string(head) + " points at unknown memory");
        break;
      }
      pending.insert(pending.end(), data, data + piece.len);
      if (piece.end_of_packet) {
        if (pending.size() > config_.tx_buffer) violation("a frame longer than the transmit buffer size was sent");
        out.push_back(std::move(pending));
        pending.clear();
        if (stamp) codec_.tx_timestamped(regs_.base);
        stamp = false;
      }
    }
    codec_.tx_done(q.tx.base, slots, head);
    head = head + 1 == slots ? 0 : head + 1;
    store_reg(r.tx_head, head);
  }
  return out;
}

void SimPort::set_link(bool up) {
  std::lock_guard<std::mutex> g(lock_);
  link_up_ = up;
  codec_.set_link(regs_.base, up);
}

uint32_t SimPort::reg(uint32_t offset) const { return offset + 4 <= regs_.len ? load_reg(offset) : 0; }

void SimPort::set_reg(uint32_t offset, uint32_t value) {
  if (offset + 4 <= regs_.len) store_reg(offset, value);
}

uint32_t SimPort::rx_head(uint16_t q) const { return reg(codec_.queue_registers(q).rx_head); }
uint32_t SimPort::rx_tail(uint16_t q) const { return reg(codec_.queue_registers(q).rx_tail); }
uint32_t SimPort::tx_head(uint16_t q) const { return reg(codec_.queue_registers(q).tx_head); }
uint32_t SimPort::tx_tail(uint16_t q) const { return reg(codec_.queue_registers(q).tx_tail); }

uint64_t SimPort::rx_dropped(uint16_t q) const {
  std::lock_guard<std::mutex> g(lock_);
  return q < queues_.size() ? queues_[q].dropped : 0;
}

void SimPort::set_rx_head(uint16_t q, uint32_t head) { set_reg(codec_.queue_registers(q).rx_head, head); }
void SimPort::set_tx_head(uint16_t q, uint32_t head) { set_reg(codec_.queue_registers(q).tx_head, head); }

bool SimPort::attached(uint16_t q) const { return q < queues_.size() && queues_[q].sockets.load() > 0; }

std::vector<std::string> SimPort::violations() const {
  std::lock_guard<std::mutex> g(lock_);
  return violations_;
}

int SimPort::ifindex() const {
  if (config_.ifindex) return config_.ifindex;
  return int(::if_nametoindex(config_.ifname.c_str()));
}

tarvex_kiro_dev_ring_info SimPort::ring_info(uint16_t q) const {
  tarvex_kiro_dev_ring_info info;
  std::memset(&info, 0, sizeof(info));
  info.rx_slots = config_.rx_slots;
  info.rx_buffer_size = config_.rx_buffer;
  info.rx_desc_len = config_.rx_ring ? uint32_t(queues_[q].rx.len) : 0;
  info.rx_queue_abs = q;
  info.tx_slots = config_.tx_slots;
  info.tx_buffer_size = config_.tx_buffer;
  info.tx_desc_len = uint32_t(queues_[q].tx.len);
  info.tx_queue_abs = q;
  info.reg_len = uint32_t(regs_.len);
  info.model = config_.model;
  info.channel = q;
  return info;
}

}  // namespace tvx::simnic
