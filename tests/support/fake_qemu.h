// A stand-in for the QEMU that the KVM host support talks to: a QMP monitor on a Unix socket that
// greets, records every command and answers from a script, creates the serial port's socket when
// told to add it, joins the ivshmem server as a client when told to add the memory's socket, and
// gives the test the guest's end of the serial port to play the guest on. Like QEMU, it knows the
// devices added: removing one that is not there is an error, and one that is goes a little after
// the reply to device_del, announced by a DEVICE_DELETED event.
#ifndef TARVEX_TEST_FAKE_QEMU_H
#define TARVEX_TEST_FAKE_QEMU_H

#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tvx::testing {

class FakeQemu {
 public:
  // The monitor listens on `dir`/qmp-<n>.sock.
  explicit FakeQemu(const std::string& dir);
  ~FakeQemu();
  FakeQemu(const FakeQemu&) = delete;
  FakeQemu& operator=(const FakeQemu&) = delete;

  const std::string& qmp_path() const { return qmp_path_; }

  // -- script (set before the library connects) --
  void set_greeting(const std::string& text);
  // The reply to commands of `key` ("execute", or "execute id" / "execute driver" as commands()
  // shows them). "" sends no reply at all.
  void answer(const std::string& key, const std::string& reply);
  // Messages sent before the reply to `key` (events, typically).
  void before(const std::string& key, const std::string& message);

  // -- what happened --
  // Withholds the DEVICE_DELETED events, as QEMU does while the guest does not eject a device.
  void withhold_deletions();

  // One entry per command: "execute", then " " and the id, or the driver when there is no id;
  // and one "DEVICE_DELETED id" where such an event was sent.
  std::vector<std::string> commands() const;
  std::vector<std::string> raw_commands() const;
  // Waits until at least `n` commands came (true) or `timeout_ms` passed.
  bool wait_commands(size_t n, int timeout_ms = 5000) const;
  // Whether the library closed the monitor connection.
  bool wait_closed(int timeout_ms = 5000) const;
  // The messages the ivshmem server sent this QEMU: (value, whether a descriptor came with it).
  std::vector<std::pair<int64_t, bool>> ivshmem_messages() const;
  // The inode of the shared-memory descriptor received, 0 before one came.
  uint64_t shared_memory_inode() const;

  // -- the guest --
  // The guest's end of the serial port, once the library connected to it (-1 when it did not
  // within `timeout_ms`). Owned by the fake; close_guest() closes it as a guest that goes away.
  int guest(int timeout_ms = 5000);
  void close_guest();

 private:
  void serve();
  void handle(const std::string& command);
  void send_due_deletions();

  std::string qmp_path_;
  int listen_fd_ = -1;
  int vport_listen_fd_ = -1;
  int guest_fd_ = -1;
  int ivshmem_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  std::string greeting_ = R"({"QMP": {"version": {"qemu": {"micro": 0, "minor": 2, "major": 8}}, "capabilities": []}})";
  std::map<std::string, std::string> answers_;
  std::map<std::string, std::vector<std::string>> befores_;
  std::vector<std::string> commands_, raw_;
  std::vector<std::pair<int64_t, bool>> ivshmem_;
  uint64_t shm_inode_ = 0;
  bool closed_ = false;
  bool withhold_ = false;
  std::vector<std::string> devices_;                        // ids of the devices present
  std::vector<std::pair<std::string, int64_t>> deleting_;  // device, when its event is due (ms)
  int conn_ = -1;
};

// A request of the guest on its port: the 20 bytes written in pieces of the given sizes, with a
// short pause between them, and the host's 4-byte answer (INT_MIN when none came in time).
struct GuestRequest {
  uint32_t cluster_id, type, id, access, code;
  bool operator==(const GuestRequest&) const = default;
};
int32_t guest_request(int port, const GuestRequest& req, const std::vector<size_t>& pieces = {20},
                      int timeout_ms = 5000);

}  // namespace tvx::testing

#endif
