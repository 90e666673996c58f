// The verbs back end's library binding, the process-wide list of shared adapters, the interface
// helpers behind a verbs device, the adapter queries of the handle and the device listing.
#include <dirent.h>
#include <errno.h>
#include <net/if.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "kport.h"
#include "mlx_internal.h"
#include "mlx_test_api.h"
#include "tarvex_mlx.h"

using namespace tvx::mlx;

// Names the bind step looks up in libibverbs. Each pointer stays null until bound, and the entry
// with a null name ends the table for every loop that walks it.
thirdparty_func ibv_function_ptr[kIbvFunctionCount + 1] = {
    {"ibv_create_qp", nullptr},        {"ibv_destroy_qp", nullptr},        {"ibv_modify_qp", nullptr},
    {"ibv_get_device_index", nullptr}, {"ibv_dereg_mr", nullptr},          {"ibv_create_cq", nullptr},
    {"ibv_destroy_cq", nullptr},       {"ibv_get_device_list", nullptr},   {"ibv_free_device_list", nullptr},
    {"ibv_get_device_name", nullptr},  {"ibv_open_device", nullptr},       {"ibv_close_device", nullptr},
    {"ibv_alloc_pd", nullptr},         {"ibv_dealloc_pd", nullptr},        {"ibv_query_gid", nullptr},
    {"ibv_reg_mr", nullptr},           {"ibv_query_port", nullptr},        {"ibv_destroy_comp_channel", nullptr},
    {"ibv_query_device", nullptr},     {nullptr, nullptr}};

// The same layout for the mlx5 direct-verbs library.
thirdparty_func mlx5_function_ptr[kDvFunctionCount + 1] = {{"mlx5dv_create_cq", nullptr},
                                                           {"mlx5dv_init_obj", nullptr},
                                                           {"mlx5dv_get_clock_info", nullptr},
                                                           {"mlx5dv_query_device", nullptr},
                                                           {nullptr, nullptr}};

// Binding state for each library: 0 not tried, 1 bound, -2 a function was missing. The init
// functions return any nonzero state as it stands, so a failure is not retried.
int ibv_initialized_ok = 0;
int mlx5_initialized_ok = 0;
int tarvex_mlx_debug_mode = 0;

namespace {

// The runtime packages install only the versioned names; the unversioned ones come with the
// development packages, which a capture host need not have.
const char* g_ibverbs_name = "libibverbs.so.1";
const char* g_mlx5_name = "libmlx5.so.1";

// Holds one adapter per verbs device name, shared by every handle opened on that device; the list,
// usage_count and queues_in_use_mask change only under adapters_list_lock.
mlx_adapter* adapters_list = nullptr;
pthread_mutex_t adapters_list_lock = PTHREAD_MUTEX_INITIALIZER;

// Fills the table from the library and then checks every entry. A single missing function makes
// the whole library count as failed with -2.
int bind_library(const char* path, thirdparty_func* table, const char* loaded_text) {
  tarvex_thirdparty_lib_init(path, table);
  for (thirdparty_func* f = table; f->name != nullptr; f++) {
    if (f->ptr == nullptr) {
      MLX_DEBUG("[MLX] Unable to locate function %s\n", f->name);
      return -2;
    }
  }
  MLX_DEBUG("%s", loaded_text);
  return 1;
}

// Releases what adapter_add allocates apart from the device context, which drop_adapter_locked
// closes first. This covers the failure paths that run before the context is opened.
void free_adapter(mlx_adapter* a) {
  if (a->dev_list != nullptr) free_device_list(a->dev_list);
  pthread_mutex_destroy(&a->lock);
  free(a->rules);
  free(a);
}

// The queue length TARVEX_RX_QUEUE_SIZE asks for, rounded up to a power of two and kept within
// what the rings can use; a text that is not a positive number keeps the default.
uint32_t configured_queue_len(const char* text) {
  char* end = nullptr;
  errno = 0;
  const long long v = strtoll(text, &end, 10);
  if (end == text || errno != 0 || v <= 0) {
    fprintf(stderr, "Invalid queue size %s: using %u\n", text, MLX_DEFAULT_QUEUE_LEN);
    return MLX_DEFAULT_QUEUE_LEN;
  }
  uint64_t len = __upper_power_of_2(static_cast<uint64_t>(v));
  if (len < MLX_MIN_QUEUE_LEN) len = MLX_MIN_QUEUE_LEN;
  if (len > MLX_MAX_QUEUE_LEN) len = MLX_MAX_QUEUE_LEN;
  return static_cast<uint32_t>(len);
}

// Reads "%u" or "%x" from one attribute file of a network device: 1 with a value, 0 when the file
// is absent, -1 when it cannot be used.
int read_port_attribute(const char* path, bool hex, unsigned* value) {
  FILE* f = fopen(path, "r");
  if (f == nullptr) return errno == ENOENT ? 0 : -1;
  const int n = fscanf(f, hex ? "%x" : "%u", value);
  fclose(f);
  return n == 1 ? 1 : -1;
}

mlx_adapter* adapter_of(tarvex* ring) { return static_cast<tarvex_mlx*>(ring->priv_data)->adapter; }

}  // namespace

void tvx::mlx::testing::set_library_names(const char* ibverbs, const char* mlx5) {
  if (ibverbs != nullptr) g_ibverbs_name = ibverbs;
  if (mlx5 != nullptr) g_mlx5_name = mlx5;
  ibv_initialized_ok = 0;
  mlx5_initialized_ok = 0;
  for (thirdparty_func* f = ibv_function_ptr; f->name != nullptr; f++) f->ptr = nullptr;
  for (thirdparty_func* f = mlx5_function_ptr; f->name != nullptr; f++) f->ptr = nullptr;
}

extern "C" {

// The two functions the verbs headers' inline helpers fall back to.
ibv_qp* __tarvex_mlx_create_qp(ibv_pd* pd, ibv_qp_init_attr* attr) {
  // Both calls go through the bound function table, so the library must be bound first.
  return ibv<ibv_qp* (*)(ibv_pd*, ibv_qp_init_attr*)>(kIbvCreateQp)(pd, attr);
}
int __tarvex_mlx_query_device(ibv_context* context, ibv_device_attr* attr) {
  return ibv<int (*)(ibv_context*, ibv_device_attr*)>(kIbvQueryDevice)(context, attr);
}

int _tarvex_ibv_init(void) {
  if (getenv("TARVEX_DEBUG") != nullptr) tarvex_mlx_debug_mode = 1;
  if (ibv_initialized_ok != 0) return ibv_initialized_ok;
  ibv_initialized_ok = bind_library(g_ibverbs_name, ibv_function_ptr, "[MLX] All ibv functions loaded\n");
  return ibv_initialized_ok;
}

int _tarvex_mlx5_init(void) {
  if (mlx5_initialized_ok != 0) return mlx5_initialized_ok;
  mlx5_initialized_ok = bind_library(g_mlx5_name, mlx5_function_ptr, "[MLX] All mlx5 functions loaded\n");
  return mlx5_initialized_ok;
}

// Gives the ceiling of the base-2 logarithm: l counts the shifts and r records whether any bit
// below the top one was set. v=5 gives l=2, r=1, so 3; v=4 gives 2; 0 and 1 give 0.
uint32_t __log2above(uint32_t v) {
  uint32_t l = 0;
  uint32_t r = 0;
  for (; (v >> 1) != 0; ++l, v >>= 1) r |= (v & 1);
  return l + r;
}

// Copies the highest set bit of v-1 into every lower bit and adds one: 5 becomes 4, then 7, then
// 8. An exact power such as 8 stays 8, and zero gives zero.
uint64_t __upper_power_of_2(uint64_t v) {
  if (v == 0) return 0;
  v--;
  for (unsigned s = 1; s < 64; s <<= 1) v |= v >> s;
  return v + 1;
}

// Runs with adapters_list_lock held, because __tarvex_mlx_adapter_get calls it inside that lock.
// Each failure before the device is opened frees what was built, while a failed mlx5 query is only
// reported and leaves mlx5_context zeroed. The new adapter goes to the list head with usage_count
// 0, which the caller then raises.
mlx_adapter* __tarvex_mlx_adapter_add(const char* dev_name, int force_single_queue) {
  mlx_adapter* a = static_cast<mlx_adapter*>(calloc(1, sizeof(mlx_adapter)));
  if (a == nullptr) return nullptr;
  a->rules = static_cast<ibv_flow**>(calloc(MLX_NUM_HW_RULES, sizeof(ibv_flow*)));
  if (a->rules == nullptr) {
    free(a);
    return nullptr;
  }
  pthread_mutex_init(&a->lock, nullptr);
  a->rx_watermark = 16;
  a->queue_len = MLX_DEFAULT_QUEUE_LEN;
  if (const char* size = getenv("TARVEX_RX_QUEUE_SIZE")) {
    a->queue_len = configured_queue_len(size);
    fprintf(stderr, "Configured queue size: %u\n", a->queue_len);
  }
  snprintf(a->dev_name, sizeof(a->dev_name), "%s", dev_name);

  int n = 0;
  // ibv_dev is taken from this list, which the adapter keeps until free_adapter releases it.
  a->dev_list = get_device_list(&n);
  if (a->dev_list == nullptr || n <= 0) {
    fprintf(stderr, "No device found: is the mellanox driver loaded in the kernel?\n");
    free_adapter(a);
    return nullptr;
  }
  for (int i = 0; i < n && a->dev_list[i] != nullptr; i++) {
    const char* name = get_device_name(a->dev_list[i]);
    if (name != nullptr && strcmp(name, a->dev_name) == 0) {
      a->ibv_dev = a->dev_list[i];
      break;
    }
  }
  if (a->ibv_dev == nullptr) {
    fprintf(stderr, "Unable to find the specified device %s\n", a->dev_name);
    free_adapter(a);
    return nullptr;
  }
  if (__tarvex_mlx_get_ifname(a->ibv_dev->ibdev_path, a->linux_dev_name) != 0) {
    fprintf(stderr, "Unable to find the interface name\n");
    free_adapter(a);
    return nullptr;
  }
  int queues = __tarvex_mlx_read_num_queues(a->linux_dev_name);
  // The rest of the back end needs at least one queue, whatever the information file says.
  if (queues < 1) queues = 1;
  if (queues > MLX_MAX_RSS_QUEUES) queues = MLX_MAX_RSS_QUEUES;
  a->real_n_rss_queues = static_cast<uint32_t>(queues);
  // force_single_queue limits the rings built to one, while real_n_rss_queues keeps the clamped
  // count the device reported.
  a->n_rss_queues = force_single_queue ? 1 : a->real_n_rss_queues;
  const int mtu = __tarvex_mlx_get_mtu_size(a->linux_dev_name);
  // The field is 16 bits wide; an MTU of 64 KiB (loopback-like devices) must not wrap to 0.
  a->mtu = static_cast<uint16_t>(mtu > 65535 ? 65535 : mtu);
  a->context = open_device(a->ibv_dev);
  if (a->context == nullptr) {
    fprintf(stderr, "Failure getting context for device %s\n", a->dev_name);
    free_adapter(a);
    return nullptr;
  }
  memset(&a->mlx5_context, 0, sizeof(a->mlx5_context));
  if (dv_query_device(a->context, &a->mlx5_context) != 0)
    fprintf(stderr, "Failure getting mlx5 context for device %s\n", a->dev_name);
  a->next = adapters_list;
  adapters_list = a;
  return a;
}

namespace {

// Unlinks and frees an adapter that no handle holds; called with the list lock held.
void drop_adapter_locked(mlx_adapter* a) {
  // Walks by the address of each link, so the head and inner nodes unlink the same way.
  for (mlx_adapter** p = &adapters_list; *p != nullptr; p = &(*p)->next) {
    if (*p == a) {
      *p = a->next;
      break;
    }
  }
  close_device(a->context);
  free_adapter(a);
}

}  // namespace

mlx_adapter* __tarvex_mlx_adapter_get(const char* dev_name, uint32_t queue_id, int force_single_queue) {
  pthread_mutex_lock(&adapters_list_lock);
  mlx_adapter* a = adapters_list;
  while (a != nullptr && strcmp(a->dev_name, dev_name) != 0) a = a->next;
  if (a == nullptr) {
    a = __tarvex_mlx_adapter_add(dev_name, force_single_queue);
    if (a == nullptr) {
      pthread_mutex_unlock(&adapters_list_lock);
      return nullptr;
    }
  }
  // Only the queues the adapter built have rings; a queue past them, or one another handle holds,
  // is refused, and an adapter this call created for it is given back at once.
  const bool usable = queue_id < a->n_rss_queues && (a->queues_in_use_mask & (1ull << queue_id)) == 0;
  // With 4 queues built, queue 4 is refused with a message, and a queue another handle holds is
  // refused without one.
  if (!usable) {
    if (queue_id >= a->n_rss_queues)
      fprintf(stderr, "[MLX] Queue %u out of range (%u queues on %s)\n", queue_id, a->n_rss_queues, dev_name);
    if (a->usage_count == 0) drop_adapter_locked(a);
    pthread_mutex_unlock(&adapters_list_lock);
    return nullptr;
  }
  // Each reservation sets the queue's bit and adds one user, and __tarvex_mlx_adapter_release
  // undoes both.
  a->queues_in_use_mask |= 1ull << queue_id;
  a->usage_count++;
  pthread_mutex_unlock(&adapters_list_lock);
  return a;
}

void __tarvex_mlx_adapter_release(mlx_adapter* adapter, uint32_t queue_id) {
  pthread_mutex_lock(&adapters_list_lock);
  adapter->usage_count--;
  adapter->queues_in_use_mask &= ~(1ull << (queue_id % 64));
  if (adapter->usage_count == 0) drop_adapter_locked(adapter);
  pthread_mutex_unlock(&adapters_list_lock);
}

// Finds the verbs device's port interface, first by dev_port in decimal. If an interface lacks
// that file, or two in a row read the same value, the scan restarts with dev_id in hex. The
// interface whose value is 0 wins. If neither attribute tells the ports apart, or no 0 appears,
// the result is -1.
int __tarvex_mlx_get_ifname(const char* ibdev_path, char* ifname) {
  const std::string net_dir = std::string(ibdev_path) + "/device/net";
  DIR* dir = opendir(net_dir.c_str());
  if (dir == nullptr) return -1;
  bool by_dev_id = false;
  bool have_previous = false;
  unsigned previous = 0;
  char match[IFNAMSIZ + 1] = "";
  for (;;) {
    struct dirent* e = readdir(dir);
    if (e == nullptr) break;
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    const std::string path = net_dir + "/" + e->d_name + (by_dev_id ? "/dev_id" : "/dev_port");
    unsigned value = 0;
    const int r = read_port_attribute(path.c_str(), by_dev_id, &value);
    if (r < 0) continue;
    if (r == 0 || (have_previous && value == previous)) {
      // This attribute cannot tell the ports apart.
      match[0] = '\0';
      if (by_dev_id) break;
      by_dev_id = true;
      have_previous = false;
      rewinddir(dir);
      continue;
    }
    have_previous = true;
    previous = value;
    if (value == 0) snprintf(match, sizeof(match), "%.16s", e->d_name);
  }
  closedir(dir);
  if (match[0] == '\0') return -1;
  snprintf(ifname, IFNAMSIZ + 1, "%.16s", match);
  return 0;
}

int __tarvex_mlx_read_num_queues(const char* ifname) {
  // Reads the "RX Queues:" line of the interface's kernel-port information file. A missing file or
  // line gives 1, and a value atoi cannot read gives 0, which the adapter raises to 1.
  const std::string path = tvx::kport().info_path(std::string("dev/") + ifname + "/info");
  FILE* f = fopen(path.c_str(), "r");
  if (f == nullptr) return 1;
  char line[256];
  int queues = 1;
  while (fgets(line, sizeof(line), f) != nullptr) {
    if (strncmp(line, "RX Queues:", 10) == 0) {
      queues = atoi(line + 10);
      break;
    }
  }
  fclose(f);
  return queues;
}

int __tarvex_mlx_ifreq(const char* ifname, unsigned long request, struct ifreq* ifr) {
  // A short-lived datagram socket serves as the handle for the interface ioctl. The name is cut to
  // 15 characters so its terminator fits.
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  snprintf(ifr->ifr_name, sizeof(ifr->ifr_name), "%.15s", ifname);
  const int r = ioctl(fd, request, ifr);
  close(fd);
  return r < 0 ? -1 : 0;
}

int __tarvex_mlx_get_mac(const char* ifname, u_char* mac) {
  struct ifreq ifr;
  memset(&ifr, 0, sizeof(ifr));
  if (__tarvex_mlx_ifreq(ifname, SIOCGIFHWADDR, &ifr) != 0) return -1;
  memcpy(mac, ifr.ifr_hwaddr.sa_data, 6);
  return 0;
}

int __tarvex_mlx_get_mtu_size(const char* ifname) {
  struct ifreq ifr;
  memset(&ifr, 0, sizeof(ifr));
  // An interface whose MTU cannot be read is treated as 1500.
  if (__tarvex_mlx_ifreq(ifname, SIOCGIFMTU, &ifr) != 0) return 1500;
  return ifr.ifr_mtu;
}

// Reads the port's out_of_buffer counter, falling back to the device-wide one. A missing file or
// empty read gives 0, and at most 21 characters are parsed, enough for any 64-bit decimal and a
// newline.
uint64_t __tarvex_mlx_read_drops(mlx_adapter* adapter) {
  const char* base = adapter->ibv_dev->ibdev_path;
  std::string path = std::string(base) + "/ports/" + std::to_string(adapter->port_num) + "/hw_counters/out_of_buffer";
  FILE* f = fopen(path.c_str(), "r");
  if (f == nullptr) {
    path = std::string(base) + "/hw_counters/out_of_buffer";
    f = fopen(path.c_str(), "r");
  }
  if (f == nullptr) return 0;
  char text[22];
  const size_t n = fread(text, 1, 21, f);
  fclose(f);
  if (n == 0) return 0;
  text[n] = '\0';
  return strtoull(text, nullptr, 10);
}

void __tarvex_mlx_init_drop_stats(mlx_adapter* adapter) { adapter->stats.drops_base = __tarvex_mlx_read_drops(adapter); }

uint64_t __tarvex_mlx_get_drop_stats(mlx_adapter* adapter) {
  const uint64_t reading = __tarvex_mlx_read_drops(adapter);
  // Builds a 64-bit total from the low 32 bits of the change since the base, adding one to the
  // upper half when the new low part is below the stored one. A stored 0x1FFFFFFF0 with delta 0x10
  // gives 0x200000010.
  const uint32_t delta = static_cast<uint32_t>(reading - adapter->stats.drops_base);
  uint64_t upper = adapter->stats.drops >> 32;
  if (delta < static_cast<uint32_t>(adapter->stats.drops)) upper++;  // the 32-bit counter wrapped
  adapter->stats.drops = upper << 32 | delta;
  return adapter->stats.drops;
}

int tarvex_mlx_get_bound_device_ifindex(tarvex* ring, int* if_index) {
  *if_index = get_device_index(adapter_of(ring)->ibv_dev);
  return 0;
}

int tarvex_mlx_get_bound_device_address(tarvex* ring, u_char mac[6]) {
  char ifname[IFNAMSIZ + 1];
  if (__tarvex_mlx_get_ifname(adapter_of(ring)->ibv_dev->ibdev_path, ifname) != 0) return -1;
  return __tarvex_mlx_get_mac(ifname, mac);
}

uint32_t tarvex_mlx_get_interface_speed(tarvex* ring) {
  return tarvex_get_ethtool_link_speed(adapter_of(ring)->linux_dev_name);
}

// This is the number of rings built, so it is 1 under TARVEX_OPEN_DISABLE_RSS.
uint8_t tarvex_mlx_get_num_rx_channels(tarvex* ring) { return static_cast<uint8_t>(adapter_of(ring)->n_rss_queues); }

tarvex_if_t* tarvex_mlx_findalldevs(void) {
  // Lists each verbs device as "mlx:<name>" in library order, appending through tail. An entry
  // that cannot be allocated is skipped, and the interface name and MAC are filled in only when
  // the port's interface is found.
  if (_tarvex_ibv_init() < 0 || _tarvex_mlx5_init() < 0) return nullptr;
  int n = 0;
  ibv_device** list = get_device_list(&n);
  if (list == nullptr || n <= 0) {
    MLX_DEBUG("[MLX] No device found: is the mellanox driver loaded in the kernel?\n");
    if (list != nullptr) free_device_list(list);
    return nullptr;
  }
  MLX_DEBUG("[MLX] %d devices detected\n", n);
  tarvex_if_t* first = nullptr;
  tarvex_if_t** tail = &first;
  for (int i = 0; i < n && list[i] != nullptr; i++) {
    tarvex_if_t* e = static_cast<tarvex_if_t*>(calloc(1, sizeof(tarvex_if_t)));
    if (e == nullptr) continue;
    const std::string name = std::string("mlx:") + get_device_name(list[i]);
    e->name = strdup(name.c_str());
    e->module = strdup("mlx");
    e->module_version = strdup("8.6.0.231023");
    e->status = -1;
    char ifname[IFNAMSIZ + 1];
    if (__tarvex_mlx_get_ifname(list[i]->ibdev_path, ifname) == 0) {
      e->system_name = strdup(ifname);
      __tarvex_mlx_get_mac(ifname, e->mac);
    }
    *tail = e;
    tail = &e->next;
  }
  free_device_list(list);
  return first;
}

}  // extern "C"
