// The verbs device stand-in's test API (verbs_sim.h): devices, failures, the object registry, and
// what the device saw of flows, tables and sends.
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "sim_internal.h"
#include "verbs_sim.h"

using namespace tvx::verbs_sim;

extern "C" {

void tvx_verbs_sim_reset(void) {
  std::lock_guard<std::recursive_mutex> g(registry().lock);
  Registry& r = registry();
  r.devices.clear();
  r.live.clear();
  r.bad_destroys = 0;
  r.failures.clear();
  r.mrs.clear();
  r.flows.clear();
  r.qps.clear();
  r.wqs.clear();
  r.ind_tables.clear();
}

int tvx_verbs_sim_add_device(const char* name, const char* ibdev_path, uint32_t max_ind_table) {
  std::lock_guard<std::recursive_mutex> g(registry().lock);
  auto d = std::make_unique<Device>();
  memset(&d->dev, 0, sizeof(d->dev));
  snprintf(d->dev.name, sizeof(d->dev.name), "%s", name);
  // dev_name counts the devices added before this one, so the third device since a reset gets
  // uverbs2. The fixed-size fields are cut to fit, while name and path keep full copies for
  // lookups and for the drop-counter file path.
  snprintf(d->dev.dev_name, sizeof(d->dev.dev_name), "uverbs%zu", registry().devices.size());
  snprintf(d->dev.ibdev_path, sizeof(d->dev.ibdev_path), "%s", ibdev_path);
  d->dev.node_type = IBV_NODE_CA;
  d->dev.transport_type = IBV_TRANSPORT_IB;
  d->name = name;
  d->path = ibdev_path;
  d->max_ind_table = max_ind_table;
  // index matches the device's position in the registry list, which ibv_get_device_list follows.
  d->index = static_cast<int>(registry().devices.size());
  registry().devices.push_back(std::move(d));
  return 0;
}

void tvx_verbs_sim_fail(const char* call, int after) {
  std::lock_guard<std::recursive_mutex> g(registry().lock);
  // Entries queue in order. should_fail consults only the first entry naming the call: it lets
  // after calls through and fails the next one, so after 0 fails the very next call.
  registry().failures.emplace_back(call, after);
}

void tvx_verbs_sim_clear_failures(void) {
  std::lock_guard<std::recursive_mutex> g(registry().lock);
  registry().failures.clear();
}

int tvx_verbs_sim_live_objects(void) {
  std::lock_guard<std::recursive_mutex> g(registry().lock);
  return static_cast<int>(registry().live.size());
}

int tvx_verbs_sim_bad_destroys(void) {
  std::lock_guard<std::recursive_mutex> g(registry().lock);
  return registry().bad_destroys;
}

int tvx_verbs_sim_flows(const char* dev, tvx_verbs_sim_flow* out, int max) {
  std::lock_guard<std::recursive_mutex> g(registry().lock);
  int n = 0;
  for (Flow* f : registry().flows) {
    // Flows come in creation order. A flow counts toward n even when out has no room, so a return
    // above max tells the caller how many flows were left out.
    if (f->device->name != dev) continue;
    if (n < max) {
      tvx_verbs_sim_flow& o = out[n];
      memset(&o, 0, sizeof(o));
      const ibv_flow_attr* a = reinterpret_cast<const ibv_flow_attr*>(f->attr.data());
      o.priority = a->priority;
      o.type = a->type;
      o.port = a->port;
      o.hash_qp = f->qp->number;
      o.hash_fields = f->qp->fields;
      o.drop = f->drop;
      // The attribute bytes are cut to out's buffer, and size reports what was copied, not the
      // flow's full length.
      o.size = static_cast<uint32_t>(std::min<size_t>(f->attr.size(), sizeof(o.attr)));
      memcpy(o.attr, f->attr.data(), o.size);
    }
    n++;
  }
  return n;
}

int tvx_verbs_sim_ind_table(const char* dev, int* wq_numbers, int max) {
  std::lock_guard<std::recursive_mutex> g(registry().lock);
  Device* d = find_device(dev);
  if (d == nullptr) return -1;
  for (IndTable* t : registry().ind_tables) {
    // Only the device's most recently created table is reported. If that table has since been
    // destroyed, the loop finds nothing and 0 comes back.
    if (t->number != d->latest_ind_table) continue;
    for (size_t i = 0; i < t->entries.size() && static_cast<int>(i) < max; i++) wq_numbers[i] = t->entries[i]->number;
    // Returns the table's full length even when only max numbers were written.
    return static_cast<int>(t->entries.size());
  }
  return 0;
}

uint32_t tvx_verbs_sim_sent_count(const char* dev) {
  std::lock_guard<std::recursive_mutex> g(registry().lock);
  Device* d = find_device(dev);
  return d == nullptr ? 0 : static_cast<uint32_t>(d->sent.size());
}

int tvx_verbs_sim_sent_frame(const char* dev, uint32_t index, void* buf, uint32_t cap) {
  std::lock_guard<std::recursive_mutex> g(registry().lock);
  Device* d = find_device(dev);
  if (d == nullptr || index >= d->sent.size()) return -1;
  const auto& f = d->sent[index];
  // Copies at most cap bytes but returns the frame's real length, so a return above cap means the
  // copy was cut.
  memcpy(buf, f.data(), std::min<size_t>(cap, f.size()));
  return static_cast<int>(f.size());
}

uint32_t tvx_verbs_sim_post_calls(const char* dev) {
  std::lock_guard<std::recursive_mutex> g(registry().lock);
  Device* d = find_device(dev);
  return d == nullptr ? 0 : d->post_calls;
}

void tvx_verbs_sim_hold_send_completions(const char* dev, int hold) {
  std::lock_guard<std::recursive_mutex> g(registry().lock);
  Device* d = find_device(dev);
  if (d == nullptr) return;
  // Turning the hold on only diverts later completions. Turning it off moves every held
  // completion, in order, onto the ready queue of the send completion queue of each of this
  // device's queue pairs.
  d->hold_completions = hold != 0;
  if (hold) return;
  for (Qp* q : registry().qps) {
    // Queue pairs that share a completion queue reach it again with its held list already empty.
    if (q->send_cq == nullptr || context_of(q->qp.context)->device != d) continue;
    Cq* c = q->send_cq;
    while (!c->held.empty()) {
      c->wcs.push_back(c->held.front());
      c->held.pop_front();
    }
  }
}

uint64_t tvx_verbs_sim_drops(const char* dev) {
  std::lock_guard<std::recursive_mutex> g(registry().lock);
  Device* d = find_device(dev);
  return d == nullptr ? 0 : d->drops;
}

}  // extern "C"
