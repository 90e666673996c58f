// The verbs device stand-in: the libibverbs functions the verbs back end resolves, the device
// operations reached through a context's tables (work queues, indirection tables, flows, extended
// queue pairs, posting and polling), and the object registry behind the test API.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <cstdio>

#include "sim_internal.h"
#include "verbs_sim.h"

#undef ibv_reg_mr
#undef ibv_query_port

namespace tvx::verbs_sim {

// Simulates a raw-packet verbs device in memory. The exported library functions, and the context
// operations ibv_open_device installs, create objects recorded in one registry. Every live object
// is tracked by address, so destroying an unknown or already destroyed object counts as a bad
// destroy. should_fail lets tests make a named call fail. A send copies the gathered bytes of each
// work request into the device's sent list and queues a completion; poll_cq hands that completion
// out and returns the slot to the queue pair. Receive queues, indirection tables, hash queue pairs
// and flows are validated and stored for the test API to inspect.
Registry& registry() {
  static Registry r;
  return r;
}

bool should_fail(const char* call) {
  Registry& r = registry();
  for (auto it = r.failures.begin(); it != r.failures.end(); ++it) {
    if (it->first != call) continue;
    // The entry's counter is the number of calls still let through. With after 2, two calls pass
    // (2 to 1, then 1 to 0) and the third fails, which also removes the entry and sets errno to
    // EIO.
    if (it->second-- > 0) return false;
    r.failures.erase(it);
    errno = EIO;
    return true;
  }
  return false;
}

void add_live(void* object) { registry().live.push_back(object); }

bool remove_live(void* object) {
  auto& live = registry().live;
  auto it = std::find(live.begin(), live.end(), object);
  // A destroy of an address not in the live list is counted and the object is left alone; tests
  // read the count through tvx_verbs_sim_bad_destroys.
  if (it == live.end()) {
    registry().bad_destroys++;
    return false;
  }
  live.erase(it);
  return true;
}

bool is_live(const void* object) {
  auto& live = registry().live;
  return std::find(live.begin(), live.end(), object) != live.end();
}

// Matches the full name given to tvx_verbs_sim_add_device. With two devices of one name, the first
// one added wins.
Device* find_device(const char* name) {
  for (auto& d : registry().devices)
    if (d->name == name) return d.get();
  return nullptr;
}

// The range must lie wholly inside one region with the same protection domain and key. For a
// region at 0x1000 of 256 bytes, address 0x1080 with 128 bytes matches (it ends at 0x1100), while
// 0x1080 with 129 bytes does not.
Mr* find_mr(const ibv_pd* pd, uint32_t lkey, uint64_t addr, uint64_t len) {
  for (Mr* m : registry().mrs) {
    const uint64_t start = reinterpret_cast<uintptr_t>(m->mr.addr);
    if (m->mr.pd == pd && m->mr.lkey == lkey && addr >= start && addr + len <= start + m->mr.length) return m;
  }
  return nullptr;
}

void write_drop_counter(Device* d) {
  const std::string path = d->path + "/ports/1/hw_counters/out_of_buffer";
  // The file sits under the path given at device setup. If it cannot be opened, nothing is written
  // and no error is reported.
  if (FILE* f = std::fopen(path.c_str(), "w")) {
    // The device's counter is 32 bits wide.
    std::fprintf(f, "%u\n", static_cast<uint32_t>(d->drops));
    std::fclose(f);
  }
}

namespace {

template <typename T>
void erase_from(std::vector<T*>& v, T* p) {
  // Removes every copy of p and keeps the order of the remaining elements.
  v.erase(std::remove(v.begin(), v.end(), p), v.end());
}

// ---- operations reached through the context -------------------------------------------------

int poll_cq(ibv_cq* cq, int n, ibv_wc* wc) {
  std::lock_guard<std::recursive_mutex> g(registry().lock);
  Cq* c = reinterpret_cast<Cq*>(cq);
  // A dead or direct completion queue returns -1 without its queue being touched.
  if (!is_live(c) || c->direct) return -1;
  int got = 0;
  while (got < n && !c->wcs.empty()) {
    wc[got++] = c->wcs.front();
    c->wcs.pop_front();
  }
  // Each returned completion frees one of its queue pair's signalled slots, which post_send
  // checks. The match is by queue pair number, which is unique because numbers come from one
  // shared counter.
  for (int i = 0; i < got; i++) {
    for (Qp* q : registry().qps)
      if (q->send_cq == c && q->outstanding > 0 && wc[i].qp_num == q->qp.qp_num) q->outstanding--;
  }
  return got;
}

int post_send(ibv_qp* qp, ibv_send_wr* wr, ibv_send_wr** bad) {
  std::lock_guard<std::recursive_mutex> g(registry().lock);
  Qp* q = reinterpret_cast<Qp*>(qp);
  Device* d = context_of(qp->context)->device;
  // post_calls counts calls, not work requests, and it counts calls that fail too.
  d->post_calls++;
  for (; wr != nullptr; wr = wr->next) {
    // A request is refused when the queue pair is not ready to send, is a hash queue pair, has
    // max_send_wr signalled requests still awaiting polling, or carries no gather entry. Requests
    // earlier in the chain have already been sent, and bad points at the first refused one.
    if (q->qp.state != IBV_QPS_RTS || q->hash || q->outstanding >= q->max_send_wr || wr->num_sge < 1) {
      *bad = wr;
      // A full queue reports ENOMEM even when another check also fails.
      return q->outstanding >= q->max_send_wr ? ENOMEM : EINVAL;
    }
    ibv_wc wc;
    memset(&wc, 0, sizeof(wc));
    wc.wr_id = wr->wr_id;
    wc.opcode = IBV_WC_SEND;
    wc.qp_num = q->qp.qp_num;
    std::vector<uint8_t> frame;
    // The frame is the gather entries concatenated, read straight from the caller's memory. An
    // entry outside every registered region ends the request with a protection error, and that
    // frame is then not recorded.
    for (int i = 0; i < wr->num_sge; i++) {
      const ibv_sge& s = wr->sg_list[i];
      if (find_mr(q->qp.pd, s.lkey, s.addr, s.length) == nullptr) {
        wc.status = IBV_WC_LOC_PROT_ERR;
        break;
      }
      const uint8_t* p = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(s.addr));
      frame.insert(frame.end(), p, p + s.length);
    }
    if (wc.status == IBV_WC_SUCCESS) d->sent.push_back(std::move(frame));
    // Only signalled requests take a slot and produce a completion; an unsignalled request leaves
    // nothing in the completion queue.
    if ((wr->send_flags & IBV_SEND_SIGNALED) || q->sig_all) {
      q->outstanding++;
      Cq* c = q->send_cq;
      // A full completion queue sets overrun, but the completion is still queued.
      if (c->wcs.size() + c->held.size() >= static_cast<size_t>(c->capacity)) c->overrun = true;
      (d->hold_completions ? c->held : c->wcs).push_back(wc);
    }
  }
  return 0;
}

ibv_wq* create_wq(ibv_context* context, ibv_wq_init_attr* attr) {
  std::lock_guard<std::recursive_mutex> g(registry().lock);
  if (should_fail("ibv_create_wq")) return nullptr;
  Cq* cq = reinterpret_cast<Cq*>(attr->cq);
  // Only receive queues with one gather entry, a live completion queue and protection domain, and
  // a nonzero size are accepted.
  if (attr->wq_type != IBV_WQT_RQ || !is_live(cq) || !is_live(attr->pd) || attr->max_wr == 0 || attr->max_sge != 1) {
    errno = EINVAL;
    return nullptr;
  }
  Wq* w = new Wq();
  w->wq.context = context;
  w->wq.pd = attr->pd;
  w->wq.cq = attr->cq;
  w->wq.wq_type = IBV_WQT_RQ;
  w->wq.state = IBV_WQS_RESET;
  w->number = registry().next_number++;
  uint32_t n = 1;
  while (n < attr->max_wr) n <<= 1;
  w->wqe_cnt = n;
  // The ring holds 16 bytes per entry, with a minimum of 64 bytes, aligned to 64 and zeroed. 128
  // entries take 2048 bytes, and 2 entries still take 64.
  w->ring = aligned_alloc(64, std::max<size_t>(64, n * 16u));
  memset(w->ring, 0, std::max<size_t>(64, n * 16u));
  w->cq = cq;
  w->pd = reinterpret_cast<Pd*>(attr->pd);
  // Frame check sequence scatter is set only when comp_mask marks the flags field as present.
  w->scatter_fcs = (attr->comp_mask & IBV_WQ_INIT_ATTR_FLAGS) && (attr->create_flags & IBV_WQ_FLAGS_SCATTER_FCS);
  attr->max_wr = n;
  registry().wqs.push_back(w);
  add_live(w);
  return &w->wq;
}

int modify_wq(ibv_wq* wq, ibv_wq_attr* attr) {
  std::lock_guard<std::recursive_mutex> g(registry().lock);
  Wq* w = reinterpret_cast<Wq*>(wq);
  // Liveness is checked before the injected failure, so a call on a dead queue does not use up a
  // scheduled failure.
  if (!is_live(w)) return EINVAL;
  if (should_fail("ibv_modify_wq")) return EIO;
  if (attr->attr_mask & IBV_WQ_ATTR_STATE) {
    // ready is true only for the RDY state; moving to any other state clears it.
    w->ready = attr->wq_state == IBV_WQS_RDY;
    w->wq.state = attr->wq_state;
  }
  return 0;
}

int destroy_wq(ibv_wq* wq) {
  std::lock_guard<std::recursive_mutex> g(registry().lock);
  Wq* w = reinterpret_cast<Wq*>(wq);
  if (!remove_live(w)) return EINVAL;
  erase_from(registry().wqs, w);
  free(w->ring);
  delete w;
  return 0;
}

ibv_rwq_ind_table* create_ind_table(ibv_context* context, ibv_rwq_ind_table_init_attr* attr) {
  std::lock_guard<std::recursive_mutex> g(registry().lock);
  if (should_fail("ibv_create_rwq_ind_table")) return nullptr;
  Device* d = context_of(context)->device;
  // The table holds 2^log entries, limited by the device's max_ind_table. For example, log 3 needs
  // 8 entries and fails with EINVAL on a device set up with a limit of 4.
  const uint32_t n = 1u << attr->log_ind_tbl_size;
  if (n > d->max_ind_table) {
    errno = EINVAL;
    return nullptr;
  }
  IndTable* t = new IndTable();
  t->table.context = context;
  t->number = registry().next_number++;
  for (uint32_t i = 0; i < n; i++) {
    Wq* w = reinterpret_cast<Wq*>(attr->ind_tbl[i]);
    // Every slot must name a live queue. At the first dead one, the partly built table is dropped
    // before it is registered, and the number it took is not reused.
    if (!is_live(w)) {
      delete t;
      errno = EINVAL;
      return nullptr;
    }
    t->entries.push_back(w);
  }
  // Only a successful creation becomes the table the test API reports.
  d->latest_ind_table = t->number;
  registry().ind_tables.push_back(t);
  add_live(t);
  return &t->table;
}

int destroy_ind_table(ibv_rwq_ind_table* table) {
  std::lock_guard<std::recursive_mutex> g(registry().lock);
  IndTable* t = reinterpret_cast<IndTable*>(table);
  if (!remove_live(t)) return EINVAL;
  erase_from(registry().ind_tables, t);
  delete t;
  return 0;
}

// The flow layers and actions the stand-in matches, with their sizes.
int spec_size(uint32_t type) {
  switch (type) {
    case IBV_FLOW_SPEC_ETH: return sizeof(ibv_flow_spec_eth);
    case IBV_FLOW_SPEC_IPV4: return sizeof(ibv_flow_spec_ipv4);
    case IBV_FLOW_SPEC_IPV6: return sizeof(ibv_flow_spec_ipv6);
    case IBV_FLOW_SPEC_TCP:
    case IBV_FLOW_SPEC_UDP: return sizeof(ibv_flow_spec_tcp_udp);
    case IBV_FLOW_SPEC_ACTION_DROP: return sizeof(ibv_flow_spec_action_drop);
    // -1 never equals a spec's 16-bit size, so create_flow rejects every other type.
    default: return -1;
  }
}

ibv_flow* create_flow(ibv_qp* qp, ibv_flow_attr* attr) {
  std::lock_guard<std::recursive_mutex> g(registry().lock);
  if (should_fail("ibv_create_flow")) return nullptr;
  Qp* q = reinterpret_cast<Qp*>(qp);
  // Flows attach only to live hash queue pairs on port 1.
  if (!is_live(q) || !q->hash || attr->port != 1 || attr->size < sizeof(ibv_flow_attr)) {
    errno = EINVAL;
    return nullptr;
  }
  // Every spec must be one the device knows, with its own size, inside the attribute.
  const uint8_t* p = reinterpret_cast<const uint8_t*>(attr);
  size_t off = sizeof(ibv_flow_attr);
  bool drop = false;
  for (int i = 0; i < attr->num_of_specs; i++) {
    // Each spec starts with a 4-byte type and a 2-byte size, copied out with memcpy. At least 8
    // bytes must remain before that header is read.
    if (off + 8 > attr->size) {
      errno = EINVAL;
      return nullptr;
    }
    uint32_t type;
    uint16_t size;
    memcpy(&type, p + off, 4);
    memcpy(&size, p + off + 4, 2);
    // The size must equal the known size for the type, and the spec must end inside the attribute.
    if (spec_size(type) != size || off + size > attr->size) {
      errno = EINVAL;
      return nullptr;
    }
    if (type == IBV_FLOW_SPEC_ACTION_DROP) drop = true;
    off += size;
  }
  // The specs must fill the attribute exactly. With an Ethernet spec and an IPv4 spec, size must
  // be sizeof(ibv_flow_attr) plus both spec sizes, with no trailing bytes.
  if (off != attr->size) {
    errno = EINVAL;
    return nullptr;
  }
  Flow* f = new Flow();
  f->flow.context = qp->context;
  f->qp = q;
  f->device = context_of(qp->context)->device;
  // The whole attribute, header and specs, is kept as bytes for the test API to hand back.
  f->attr.assign(p, p + attr->size);
  f->priority = attr->priority;
  f->drop = drop;
  // seq orders flows by creation, using a counter of its own.
  f->seq = registry().next_flow_seq++;
  registry().flows.push_back(f);
  add_live(f);
  return &f->flow;
}

int destroy_flow(ibv_flow* flow) {
  std::lock_guard<std::recursive_mutex> g(registry().lock);
  Flow* f = reinterpret_cast<Flow*>(flow);
  if (!remove_live(f)) return EINVAL;
  erase_from(registry().flows, f);
  delete f;
  return 0;
}

Qp* new_qp(ibv_context* context, ibv_pd* pd) {
  Qp* q = new Qp();
  q->qp.context = context;
  q->qp.pd = pd;
  q->qp.qp_type = IBV_QPT_RAW_PACKET;
  q->qp.state = IBV_QPS_RESET;
  // Queue pair numbers come from the counter shared with work queues and indirection tables, so
  // each number is unique among all of them.
  q->number = registry().next_number++;
  q->qp.qp_num = static_cast<uint32_t>(q->number);
  q->pd = reinterpret_cast<Pd*>(pd);
  registry().qps.push_back(q);
  add_live(q);
  return q;
}

ibv_qp* create_qp_ex(ibv_context* context, ibv_qp_init_attr_ex* attr) {
  std::lock_guard<std::recursive_mutex> g(registry().lock);
  if (should_fail("ibv_create_qp_ex")) return nullptr;
  // Creation needs a protection domain, an indirection table and a receive hash configuration, all
  // three marked present in comp_mask.
  const uint32_t want = IBV_QP_INIT_ATTR_PD | IBV_QP_INIT_ATTR_IND_TABLE | IBV_QP_INIT_ATTR_RX_HASH;
  if (attr->qp_type != IBV_QPT_RAW_PACKET || (attr->comp_mask & want) != want || !is_live(attr->pd) ||
      !is_live(attr->rwq_ind_tbl) || attr->rx_hash_conf.rx_hash_function != IBV_RX_HASH_FUNC_TOEPLITZ ||
      attr->rx_hash_conf.rx_hash_key_len != 40) {
    errno = EINVAL;
    return nullptr;
  }
  Qp* q = new_qp(context, attr->pd);
  // A hash queue pair is refused by post_send and is the only kind create_flow accepts.
  q->hash = true;
  q->fields = attr->rx_hash_conf.rx_hash_fields_mask;
  q->key_len = attr->rx_hash_conf.rx_hash_key_len;
  memcpy(q->key, attr->rx_hash_conf.rx_hash_key, 40);
  q->ind = reinterpret_cast<IndTable*>(attr->rwq_ind_tbl);
  // It starts ready to receive, so no modify calls are needed.
  q->qp.state = IBV_QPS_RTR;
  return &q->qp;
}

int query_device_ex(ibv_context* context, const ibv_query_device_ex_input*, ibv_device_attr_ex* attr, size_t size) {
  std::lock_guard<std::recursive_mutex> g(registry().lock);
  if (should_fail("ibv_query_device_ex")) return EIO;
  // The whole size the caller passes is zeroed, then only three limits are filled in.
  memset(attr, 0, size);
  attr->orig_attr.max_qp_wr = 32768;
  attr->rss_caps.max_rwq_indirection_table_size = context_of(context)->device->max_ind_table;
  attr->max_wq_type_rq = 1024;
  return 0;
}

}  // namespace
}  // namespace tvx::verbs_sim

using namespace tvx::verbs_sim;

extern "C" {

// ---- the library's functions ----------------------------------------------------------------

ibv_device** ibv_get_device_list(int* num) {
  std::lock_guard<std::recursive_mutex> g(registry().lock);
  if (should_fail("ibv_get_device_list")) return nullptr;
  auto& devs = registry().devices;
  // One slot more than the number of devices leaves a null entry that ends the list.
  ibv_device** list = static_cast<ibv_device**>(calloc(devs.size() + 1, sizeof(ibv_device*)));
  for (size_t i = 0; i < devs.size(); i++) list[i] = &devs[i]->dev;
  if (num != nullptr) *num = static_cast<int>(devs.size());
  // The list itself is tracked, so a second free counts as a bad destroy and does not free the
  // list again.
  add_live(list);
  return list;
}

void ibv_free_device_list(ibv_device** list) {
  std::lock_guard<std::recursive_mutex> g(registry().lock);
  if (remove_live(list)) free(list);
}

const char* ibv_get_device_name(ibv_device* device) { return device->name; }

int ibv_get_device_index(ibv_device* device) { return reinterpret_cast<Device*>(device)->index; }

ibv_context* ibv_open_device(ibv_device* device) {
  std::lock_guard<std::recursive_mutex> g(registry().lock);
  if (should_fail("ibv_open_device")) return nullptr;
  Context* c = new Context();
  memset(&c->vctx, 0, sizeof(c->vctx));
  c->device = reinterpret_cast<Device*>(device);
  verbs_context& v = c->vctx;
  v.sz = sizeof(verbs_context);
  v.context.device = device;
  // The extended marker lets the library's extended calls reach the operations set below.
  v.context.abi_compat = __VERBS_ABI_IS_EXTENDED;
  v.context.num_comp_vectors = 1;
  v.context.ops.poll_cq = poll_cq;
  v.context.ops.post_send = post_send;
  v.create_wq = create_wq;
  v.modify_wq = modify_wq;
  v.destroy_wq = destroy_wq;
  v.create_rwq_ind_table = create_ind_table;
  v.destroy_rwq_ind_table = destroy_ind_table;
  v.ibv_create_flow = create_flow;
  v.ibv_destroy_flow = destroy_flow;
  v.create_qp_ex = create_qp_ex;
  v.query_device_ex = query_device_ex;
  add_live(c);
  return &c->vctx.context;
}

int ibv_close_device(ibv_context* context) {
  std::lock_guard<std::recursive_mutex> g(registry().lock);
  Context* c = context_of(context);
  // Objects made through the context are not checked, and closing the context leaves them live.
  if (!remove_live(c)) return EINVAL;
  delete c;
  return 0;
}

int ibv_query_device(ibv_context* context, ibv_device_attr* attr) {
  (void)context;
  memset(attr, 0, sizeof(*attr));
  attr->max_qp_wr = 32768;
  return 0;
}

int ibv_query_port(ibv_context*, uint8_t, _compat_ibv_port_attr* attr) {
  // The compatibility layout starts like ibv_port_attr with its state.
  ibv_port_attr* full = reinterpret_cast<ibv_port_attr*>(attr);
  // Only the state is set; every other field keeps what the caller had.
  full->state = IBV_PORT_ACTIVE;
  return 0;
}

int ibv_query_gid(ibv_context*, uint8_t, int, ibv_gid* gid) {
  memset(gid, 0, sizeof(*gid));
  return 0;
}

int ibv_destroy_comp_channel(ibv_comp_channel*) { return 0; }

ibv_pd* ibv_alloc_pd(ibv_context* context) {
  std::lock_guard<std::recursive_mutex> g(registry().lock);
  if (should_fail("ibv_alloc_pd")) return nullptr;
  Pd* p = new Pd();
  p->pd.context = context;
  add_live(p);
  return &p->pd;
}

int ibv_dealloc_pd(ibv_pd* pd) {
  std::lock_guard<std::recursive_mutex> g(registry().lock);
  Pd* p = reinterpret_cast<Pd*>(pd);
  if (!remove_live(p)) return EINVAL;
  delete p;
  return 0;
}

ibv_mr* ibv_reg_mr(ibv_pd* pd, void* addr, size_t length, int access) {
  std::lock_guard<std::recursive_mutex> g(registry().lock);
  if (should_fail("ibv_reg_mr")) return nullptr;
  if (!is_live(pd) || addr == nullptr || length == 0) {
    errno = EINVAL;
    return nullptr;
  }
  // Keys start at 0x1000 and rise for every region across all protection domains; this counter is
  // not reset by tvx_verbs_sim_reset.
  static uint32_t next_key = 0x1000;
  Mr* m = new Mr();
  m->mr.context = pd->context;
  m->mr.pd = pd;
  m->mr.addr = addr;
  m->mr.length = length;
  // lkey and rkey share one value, and find_mr matches on lkey.
  m->mr.lkey = m->mr.rkey = next_key++;
  m->access = access;
  registry().mrs.push_back(m);
  add_live(m);
  return &m->mr;
}

int ibv_dereg_mr(ibv_mr* mr) {
  std::lock_guard<std::recursive_mutex> g(registry().lock);
  Mr* m = reinterpret_cast<Mr*>(mr);
  if (!remove_live(m)) return EINVAL;
  erase_from(registry().mrs, m);
  delete m;
  return 0;
}

ibv_cq* ibv_create_cq(ibv_context* context, int cqe, void* cq_context, ibv_comp_channel* channel, int) {
  std::lock_guard<std::recursive_mutex> g(registry().lock);
  if (should_fail("ibv_create_cq")) return nullptr;
  if (cqe <= 0) {
    errno = EINVAL;
    return nullptr;
  }
  Cq* c = new Cq();
  c->cqx.context = context;
  c->cqx.cq_context = cq_context;
  c->cqx.channel = channel;
  c->cqx.cqe = cqe;
  // capacity is the queue length at which post_send starts flagging overrun.
  c->capacity = cqe;
  add_live(c);
  return reinterpret_cast<ibv_cq*>(&c->cqx);
}

int ibv_destroy_cq(ibv_cq* cq) {
  std::lock_guard<std::recursive_mutex> g(registry().lock);
  Cq* c = reinterpret_cast<Cq*>(cq);
  if (!remove_live(c)) return EINVAL;
  free(c->ring);
  delete c;
  return 0;
}

ibv_qp* ibv_create_qp(ibv_pd* pd, ibv_qp_init_attr* attr) {
  std::lock_guard<std::recursive_mutex> g(registry().lock);
  if (should_fail("ibv_create_qp")) return nullptr;
  // Only raw-packet queue pairs with a live protection domain, a live send completion queue and at
  // least one send request are accepted. The receive completion queue is stored without being
  // checked.
  if (!is_live(pd) || attr->qp_type != IBV_QPT_RAW_PACKET || !is_live(attr->send_cq) || attr->cap.max_send_wr == 0) {
    errno = EINVAL;
    return nullptr;
  }
  Qp* q = new_qp(pd->context, pd);
  q->send_cq = reinterpret_cast<Cq*>(attr->send_cq);
  q->max_send_wr = attr->cap.max_send_wr;
  // With sq_sig_all set, every request is signalled whatever its flags.
  q->sig_all = attr->sq_sig_all != 0;
  q->qp.send_cq = attr->send_cq;
  q->qp.recv_cq = attr->recv_cq;
  return &q->qp;
}

int ibv_modify_qp(ibv_qp* qp, ibv_qp_attr* attr, int mask) {
  std::lock_guard<std::recursive_mutex> g(registry().lock);
  if (!is_live(qp)) return EINVAL;
  if (should_fail("ibv_modify_qp")) return EIO;
  if (!(mask & IBV_QP_STATE)) return EINVAL;
  // Raw-packet queue pairs walk RESET -> INIT (with the port) -> RTR -> RTS.
  const ibv_qp_state from = qp->state;
  const ibv_qp_state to = attr->qp_state;
  const bool ok = (from == IBV_QPS_RESET && to == IBV_QPS_INIT && (mask & IBV_QP_PORT) && attr->port_num == 1) ||
                  (from == IBV_QPS_INIT && to == IBV_QPS_RTR) || (from == IBV_QPS_RTR && to == IBV_QPS_RTS);
  // Any other pair of states is refused, including a repeat of the current state and skips such as
  // RESET to RTR. A hash queue pair, which is created at RTR, can only move on to RTS.
  if (!ok) return EINVAL;
  qp->state = to;
  return 0;
}

int ibv_destroy_qp(ibv_qp* qp) {
  std::lock_guard<std::recursive_mutex> g(registry().lock);
  Qp* q = reinterpret_cast<Qp*>(qp);
  // A queue pair that flows still point at cannot go.
  for (Flow* f : registry().flows)
    if (f->qp == q) return EBUSY;
  // The busy check runs before liveness, so a dead address that a flow still holds gives EBUSY
  // rather than a bad destroy.
  if (!remove_live(q)) return EINVAL;
  erase_from(registry().qps, q);
  delete q;
  return 0;
}

}  // extern "C"
