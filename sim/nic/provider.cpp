// The simulated NICs as the user-space kernel module serves them: the ports tests attach to
// interface names, their information files, the attachment of a socket to a queue pair, the ring
// information, DMA buffers and the mappings; and, in builds that route the drivers' side-effect
// registers through a hook, the registers that clear when read.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "dma.h"
#include "drivers/nic_io.h"
#include "hooks.h"
#include "port.h"
#include "kport.h"
#include "tarvex_kernel.h"

namespace tvx::simnic {
namespace {

constexpr long kRxRingPage = 1, kRegisterPage = 2, kTxRingPage = 3, kFirstChunkPage = 100;
constexpr uint64_t kMaxDmaBytes = 1ull << 30;
constexpr uint64_t kMaxDmaBuffers = 1u << 20;

int refuse(int err) {
  errno = err;
  return -1;
}

long page_size() { return ::sysconf(_SC_PAGESIZE); }

// The buffers option 183 handed to one socket: chunks of one memfd, under DMA addresses of the
// module's own.
struct DmaAllocation {
  SharedMemory memory;
  uint64_t dma = 0;
  uint64_t chunk = 0;
  uint32_t chunks = 0;
};

// A socket's view of the NICs: the queue pair it attached and what it was given.
struct Attachment {
  SimPort* port = nullptr;
  uint16_t queue = 0;
  std::vector<std::pair<uint8_t*, size_t>> register_maps;  // its mappings of the register window
  std::unique_ptr<DmaAllocation> dma;
};

class SimulatedNics final : public usermod::NicProvider
#ifdef TARVEX_NIC_REGISTER_HOOK
    ,
                            public kiro::nic::RegisterHook
#endif
{
 public:
  SimulatedNics() {
#ifdef TARVEX_NIC_REGISTER_HOOK
    kiro::nic::install_register_hook(this);
#endif
  }

  Port* add(const PortConfig& config) {
    const Codec* codec = codec_for_model(config.model);
    if (!codec || config.ifname.empty() || config.ifname.size() > 15 || config.ifname.find('/') != std::string::npos ||
        config.ifname == "." || config.ifname == "..")
      return nullptr;
    std::lock_guard<std::mutex> g(lock_);
    if (ports_.count(config.ifname)) return nullptr;
    auto port = std::make_unique<SimPort>(config, *codec);
    if (!port->ready() || !write_info_file(*port)) return nullptr;
    return (ports_[config.ifname] = std::move(port)).get();
  }

  void remove(const std::string& ifname) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = ports_.find(ifname);
    if (it == ports_.end()) return;
    for (auto& [fd, a] : attachments_)
      if (a.port == it->second.get()) a.port = nullptr;
    ::unlink(info_file(ifname).c_str());
    ::rmdir(info_dir(ifname).c_str());
    retired_.push_back(std::move(it->second));  // mappings of it may still be in use
    ports_.erase(it);
  }

  Port* find(const std::string& ifname) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = ports_.find(ifname);
    return it == ports_.end() ? nullptr : it->second.get();
  }

  // ---- the kernel module's side ---------------------------------------------------------------

  int set_option(int fd, int, int opt, const void* val, socklen_t len) override {
    if (opt == TARVEX_OPT_KIRO_122 || opt == TARVEX_OPT_KIRO_123) {
      std::lock_guard<std::mutex> g(lock_);
      Attachment* a = attachment_of(fd);
      if (!a) return refuse(EOPNOTSUPP);
      if (a->port->config().refuse_device_options) return refuse(EIO);
      return a->port->codec().set_device_option(a->port->registers().base, opt, val, len);
    }
    if (opt != TARVEX_OPT_KIRO_DEVICE_190) return refuse(EOPNOTSUPP);
    tarvex_kiro_dev_attach_request request;
    if (!val || len < sizeof(request)) return refuse(EINVAL);
    std::memcpy(&request, val, sizeof(request));
    request.ifname[sizeof(request.ifname) - 1] = '\0';
    std::lock_guard<std::mutex> g(lock_);
    auto it = ports_.find(request.ifname);
    if (it == ports_.end()) return refuse(EOPNOTSUPP);  // a standard NIC: nothing to hand over
    SimPort& port = *it->second;
    if (request.channel >= port.queue_count()) return refuse(EINVAL);
    const uint16_t q = uint16_t(request.channel);
    if (request.operation == TARVEX_KIRO_DEV_DETACH) {
      auto a = attachments_.find(fd);
      if (a == attachments_.end() || a->second.port != &port || a->second.queue != q) return refuse(ENOENT);
      detach(fd);
      return 0;
    }
    if (request.operation != TARVEX_KIRO_DEV_ATTACH) return refuse(EINVAL);
    if (attachments_.count(fd)) return refuse(EBUSY);
    port.queue(q).sockets++;
    attachments_[fd] = Attachment{&port, q, {}, nullptr};
    // The kernel module writes the model back into the caller's request.
    static_cast<tarvex_kiro_dev_attach_request*>(const_cast<void*>(val))->model = port.config().model;
    return 0;
  }

  int get_option(int fd, int, int opt, void* val, socklen_t* len) override {
    if (opt == TARVEX_OPT_GET_DEVICE_TYPE) {
      const uint32_t type = standard_nic_family;  // no hardware filtering rules are modelled
      if (*len < sizeof(type)) return refuse(EINVAL);
      std::memcpy(val, &type, sizeof(type));
      *len = sizeof(type);
      return 0;
    }
    std::lock_guard<std::mutex> g(lock_);
    Attachment* a = attachment_of(fd);
    // A socket attached to no simulated NIC sees standard NICs only.
    if (!a) return refuse(EOPNOTSUPP);
    if (opt == TARVEX_OPT_GET_KIRO_173) {
      const tarvex_kiro_dev_ring_info info = a->port->ring_info(a->queue);
      if (*len < sizeof(info)) return refuse(EINVAL);
      std::memcpy(val, &info, sizeof(info));
      *len = sizeof(info);
      return 0;
    }
    if (opt == TARVEX_OPT_GET_KIRO_183) return allocate_dma(*a, val, len);
    if (opt == TARVEX_OPT_GET_KIRO_188 || opt == TARVEX_OPT_GET_KIRO_189) {
      if (a->port->config().refuse_device_options) return refuse(EIO);
      return a->port->codec().get_device_option(a->port->registers().base, opt, val, len);
    }
    return refuse(EOPNOTSUPP);
  }

  void* mmap(int fd, size_t len, off_t offset) override {
    std::lock_guard<std::mutex> g(lock_);
    Attachment* a = attachment_of(fd);
    if (!a || offset % page_size() != 0) {
      errno = a ? EINVAL : EOPNOTSUPP;  // no NIC ring behind a socket attached to none
      return MAP_FAILED;
    }
    const long page = long(offset / page_size());
    SimPort::Queue& q = a->port->queue(a->queue);
    switch (page) {
      case kRxRingPage:
        return q.rx.map(len);
      case kTxRingPage:
        return q.tx.map(len);
      case kRegisterPage: {
        void* p = a->port->registers().map(len);
        if (p != MAP_FAILED) a->register_maps.emplace_back(static_cast<uint8_t*>(p), len);
        return p;
      }
      default:
        break;
    }
    const uint64_t k = uint64_t(page - kFirstChunkPage);
    if (page < kFirstChunkPage || !a->dma || k >= a->dma->chunks || len != a->dma->chunk) {
      errno = EINVAL;
      return MAP_FAILED;
    }
    return ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, a->dma->memory.fd, off_t(k * a->dma->chunk));
  }

  void socket_closed(int fd) override {
    std::lock_guard<std::mutex> g(lock_);
    detach(fd);
  }

  bool attachment(int fd, int* ifindex, unsigned* rx_queues) override {
    std::lock_guard<std::mutex> g(lock_);
    Attachment* a = attachment_of(fd);
    if (!a) return false;
    *ifindex = a->port->ifindex();
    *rx_queues = a->port->config().channels ? a->port->config().channels : a->port->queue_count();
    return true;
  }

#ifdef TARVEX_NIC_REGISTER_HOOK
  // Counters that clear when read, and the registers a family serves itself; everything else is
  // plain memory.
  bool read(const uint32_t* reg, uint32_t* value) override {
    std::lock_guard<std::mutex> g(lock_);
    uint32_t offset = 0;
    SimPort* port = port_of_register(reg, &offset);
    if (!port) return false;
    if (port->codec().serve_read(port->registers().base, port->config(), offset, value)) return true;
    if (!port->codec().clears_on_read(offset)) return false;
    *value = __atomic_exchange_n(const_cast<uint32_t*>(reg), 0u, __ATOMIC_ACQ_REL);
    return true;
  }
  bool write(uint32_t* reg, uint32_t value) override {
    std::lock_guard<std::mutex> g(lock_);
    uint32_t offset = 0;
    SimPort* port = port_of_register(reg, &offset);
    return port && port->codec().serve_write(port->registers().base, port->config(), offset, value);
  }

  // The port whose register window a driver's mapping holds `reg` in, and its offset there.
  SimPort* port_of_register(const uint32_t* reg, uint32_t* offset) {
    for (auto& [fd, a] : attachments_) {
      if (!a.port) continue;
      for (auto& [base, len] : a.register_maps) {
        const auto* p = reinterpret_cast<const uint8_t*>(reg);
        if (p < base || p + sizeof(uint32_t) > base + len) continue;
        *offset = uint32_t(p - base);
        return a.port;
      }
    }
    return nullptr;
  }
#endif

 private:
  Attachment* attachment_of(int fd) {
    auto it = attachments_.find(fd);
    return it == attachments_.end() || !it->second.port ? nullptr : &it->second;
  }

  void detach(int fd) {
    auto it = attachments_.find(fd);
    if (it == attachments_.end()) return;
    Attachment& a = it->second;
    if (a.port) a.port->queue(a.queue).sockets--;
    if (a.dma) {
      dma_space().remove(a.dma->dma);
      a.dma->memory.release();  // the driver's own mappings stay valid until it unmaps them
    }
    attachments_.erase(it);
  }

  // Option 183: [0] n, [1] buffer size, [2] chunk size in; the DMA address of each buffer out.
  int allocate_dma(Attachment& a, void* val, socklen_t* len) {
    uint64_t head[3];
    if (*len < sizeof(head)) return refuse(EINVAL);
    std::memcpy(head, val, sizeof(head));
    const uint64_t n = head[0], size = head[1], chunk = head[2];
    if (n < 3 || n > kMaxDmaBuffers || *len < n * sizeof(uint64_t) || size == 0 || chunk < size ||
        chunk % uint64_t(page_size()) != 0 || a.dma)
      return refuse(EINVAL);
    const uint64_t per_chunk = chunk / size;
    const uint64_t chunks = (n + per_chunk - 1) / per_chunk;
    if (chunks * chunk > kMaxDmaBytes) return refuse(ENOMEM);
    auto dma = std::make_unique<DmaAllocation>();
    if (!dma->memory.create("simnic-dma", size_t(chunks * chunk))) return refuse(ENOMEM);
    dma->chunk = chunk;
    dma->chunks = uint32_t(chunks);
    dma->dma = dma_space().reserve(size_t(chunks * chunk));
    dma_space().add(dma->dma, dma->memory.base, dma->memory.len);
    auto* out = static_cast<uint64_t*>(val);
    for (uint64_t j = 0; j < n; j++) {
      const uint64_t addr = dma->dma + (j / per_chunk) * chunk + (j % per_chunk) * size;
      std::memcpy(out + j, &addr, sizeof(addr));
    }
    *len = socklen_t(n * sizeof(uint64_t));
    a.dma = std::move(dma);
    return 0;
  }

  static std::string info_dir(const std::string& ifname) { return kport().info_path("dev/" + ifname); }
  static std::string info_file(const std::string& ifname) { return kport().info_path("dev/" + ifname + "/info"); }

  // The device's information file, as the kernel module lists a NIC it can hand to user space.
  static bool write_info_file(const SimPort& port) {
    const PortConfig& c = port.config();
    const std::string dev_dir = kport().info_path("dev");
    ::mkdir(dev_dir.c_str(), 0755);
    ::mkdir(info_dir(c.ifname).c_str(), 0755);
    FILE* f = std::fopen(info_file(c.ifname).c_str(), "w");
    if (!f) return false;
    std::fprintf(f,
                 "Name:                      %s\n"
                 "Index:                     %d\n"
                 "Polling Mode:              KIRO\n"
                 "Type:                      Ethernet\n"
                 "Family:                    %s\n"
                 "Model:                     %u\n"
                 "RX Queues:                 %u\n"
                 "TX Queues:                 %u\n"
                 "Num RX Slots:              %u\n"
                 "Num TX Slots:              %u\n",
                 c.ifname.c_str(), port.ifindex(), port.codec().family(), c.model, c.queues, c.queues, c.rx_slots,
                 c.tx_slots);
    return std::fclose(f) == 0;
  }

  std::mutex lock_;
  std::map<std::string, std::unique_ptr<SimPort>> ports_;
  std::vector<std::unique_ptr<SimPort>> retired_;
  std::map<int, Attachment> attachments_;
};

SimulatedNics& nics() {
  static SimulatedNics instance;
  return instance;
}

}  // namespace

Port* add_port(const PortConfig& config) {
  // The port serves the NICs: make sure it is the user-space module's, with this provider in its
  // NIC slot unless the test put another there.
  kport();
  if (!usermod::nic_provider_installed()) usermod::install_nic_provider(&nics());
  return nics().add(config);
}

void remove_port(const std::string& ifname) { nics().remove(ifname); }
Port* find_port(const std::string& ifname) { return nics().find(ifname); }

bool register_hook_built() {
#ifdef TARVEX_NIC_REGISTER_HOOK
  return true;
#else
  return false;
#endif
}

}  // namespace tvx::simnic
