// The kernel module's cluster registry (options 135 to 138), as the user-space module serves it:
// host-wide cluster ids, registered objects, and the locks of attached processes, released with
// the socket or the process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <string>

#include "hugepage_namespace.h"
#include "kiro_test_util.h"
#include "kport.h"
#include "tarvex_kernel.h"

using tvx::kport;
using tvx::testing::in_child;

namespace {

// Payload of option 135, read back after the call: `id` goes in and `recovery` comes out, 0 when
// the id was free and 1 when another socket, of this process or another, already holds it.
struct Create {
  uint32_t id, recovery;
};
// Payload of option 136. `type` 0 is the cluster itself and takes only object 0; types 1 and 2 are
// queues and pools, numbered 0 to 65535.
struct Reg {
  uint32_t id, type, obj;
};
// Payload of options 137 and 138. `code` must repeat the option number, or the request is refused
// with EINVAL.
struct Req {
  uint32_t id, type, obj, access, code;
};

// Registry directory: mode 0700, holding one 0600 file per cluster (`cluster-<id>`) and per
// registered object (`cluster-<id>.<type>.<obj>`).
constexpr const char* kRegistry = "/run/tarvex/kiro";

class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty string means the private namespace was entered; anything else is the reason to
    // skip.
    const std::string& skip = tvx::testing::enter_hugepage_namespace(1);
    if (!skip.empty()) GTEST_SKIP() << skip;
  }
  void TearDown() override {
    // Closing a socket drops every lock it holds, so each test starts from an empty registry.
    for (int fd : socks_) kport().close(fd);
  }
  int sock() {
    int fd = kport().socket();
    EXPECT_GE(fd, 0);
    socks_.push_back(fd);
    return fd;
  }
  void close_sock(int fd) {
    kport().close(fd);
    // The fd must come from sock(); it leaves `socks_` so TearDown does not close it a second
    // time.
    socks_.erase(std::find(socks_.begin(), socks_.end(), fd));
  }
  // The errno of a refused option, 0 when it was taken.
  static int opt(int fd, int option, const void* payload, socklen_t len) {
    // Cleared first, so the value returned on failure is the errno of this call alone.
    errno = 0;
    return kport().setsockopt(fd, 0, option, payload, len) == 0 ? 0 : errno;
  }
  static int create(int fd, uint32_t id, uint32_t* recovery = nullptr) {
    Create c = {id, 0};
    int e = opt(fd, TARVEX_OPT_KIRO_CLUSTER_135, &c, sizeof(c));
    // The option writes `recovery` back into `c`, so it is read only after the call.
    if (recovery) *recovery = c.recovery;
    return e;
  }
  static int reg(int fd, uint32_t id, uint32_t type, uint32_t obj) {
    Reg r = {id, type, obj};
    return opt(fd, TARVEX_OPT_KIRO_CLUSTER_136, &r, sizeof(r));
  }
  static int lock(int fd, uint32_t id, uint32_t type, uint32_t obj, uint32_t access) {
    Req r = {id, type, obj, access, TARVEX_OPT_KIRO_ATTACH_137};
    return opt(fd, TARVEX_OPT_KIRO_ATTACH_137, &r, sizeof(r));
  }
  static int unlock(int fd, uint32_t id, uint32_t type, uint32_t obj, uint32_t access) {
    Req r = {id, type, obj, access, TARVEX_OPT_KIRO_DETACH_138};
    return opt(fd, TARVEX_OPT_KIRO_DETACH_138, &r, sizeof(r));
  }
  // A cluster with queue 0 and pool 0, owned by a socket of this process.
  int owned_cluster(uint32_t id) {
    int owner = sock();
    // Set to 9 beforehand, so a payload left unwritten cannot pass as 0.
    uint32_t recovery = 9;
    EXPECT_EQ(create(owner, id, &recovery), 0);
    EXPECT_EQ(recovery, 0u);
    // Registers the cluster (type 0); a socket must lock this before it can lock any object in it.
    EXPECT_EQ(reg(owner, id, 0, 0), 0);
    EXPECT_EQ(reg(owner, id, 1, 0), 0);
    EXPECT_EQ(reg(owner, id, 2, 0), 0);
    return owner;
  }

  std::vector<int> socks_;
};

}  // namespace

TEST_F(Registry, ClusterIdsAreHostWide) {
  int first = sock();
  uint32_t recovery = 9;
  ASSERT_EQ(create(first, 1, &recovery), 0);
  EXPECT_EQ(recovery, 0u);
  // A socket owns at most one cluster, so a second create on it is EBUSY.
  EXPECT_EQ(create(first, 2), EBUSY) << "one cluster per socket";
  EXPECT_EQ(create(sock(), 1, &recovery), 0);
  EXPECT_EQ(recovery, 1u) << "taken by a socket of this process";
  // A separate process sees the same id as taken, so ids are host-wide rather than per process.
  EXPECT_EQ(in_child([] {
              uint32_t r = 0;
              int fd = kport().socket();
              return create(fd, 1, &r) == 0 && r == 1 ? 0 : 1;
            }),
            0)
      << "taken for another process too";
  close_sock(first);
  // Closing the owner frees the id, so the next create reports recovery 0.
  EXPECT_EQ(create(sock(), 1, &recovery), 0);
  EXPECT_EQ(recovery, 0u) << "free again once its owner closed";

  Create short_payload = {3, 0};
  // Four bytes is shorter than the eight-byte Create, which gives EINVAL.
  EXPECT_EQ(opt(sock(), TARVEX_OPT_KIRO_CLUSTER_135, &short_payload, 4), EINVAL);
}

TEST_F(Registry, OnlyTheOwnerRegisters) {
  int owner = sock();
  ASSERT_EQ(create(owner, 2), 0);
  struct {
    int fd;
    uint32_t id, type, obj;
    int err;
  } cases[] = {
      {owner, 2, 0, 0, 0},       {owner, 2, 1, 0, 0},       {owner, 2, 1, 0, EEXIST}, {owner, 2, 2, 0, 0},
      {owner, 2, 2, 65535, 0},   {owner, 2, 2, 65536, EINVAL}, {owner, 2, 3, 0, EINVAL}, {owner, 2, 0, 1, EINVAL},
      {owner, 3, 1, 1, EPERM},   {sock(), 2, 1, 1, EPERM},
  };
  // The rows cover a duplicate (EEXIST), object 65536 just past the range, type 3, the cluster
  // with a nonzero object, another cluster's id (EPERM) and a socket that is not the owner
  // (EPERM).
  for (auto& c : cases) EXPECT_EQ(reg(c.fd, c.id, c.type, c.obj), c.err) << c.id << "/" << c.type << "/" << c.obj;
}

TEST_F(Registry, LocksFollowTheAccessRules) {
  int owner = sock();
  ASSERT_EQ(create(owner, 4), 0);
  int a = sock(), b = sock();
  // A cluster that is created but not registered as type 0 cannot be locked yet.
  EXPECT_EQ(lock(a, 4, 0, 0, 0), ENOENT) << "the cluster is not registered yet";
  ASSERT_EQ(reg(owner, 4, 0, 0), 0);
  ASSERT_EQ(reg(owner, 4, 1, 0), 0);
  ASSERT_EQ(reg(owner, 4, 2, 0), 0);
  // Objects may be locked only after the same socket has locked the cluster.
  EXPECT_EQ(lock(a, 4, 1, 0, 1), EPERM) << "objects only through an attached cluster";
  ASSERT_EQ(lock(a, 4, 0, 0, 0), 0);
  // The same socket may not lock the cluster twice, but a second socket may share it.
  EXPECT_EQ(lock(a, 4, 0, 0, 0), EBUSY);
  ASSERT_EQ(lock(b, 4, 0, 0, 0), 0) << "the cluster itself is shared";

  struct {
    int fd;
    uint32_t type, obj, access;
    int err;
  } cases[] = {
      {a, 1, 0, 1, 0},      {b, 1, 0, 1, EBUSY},  {a, 1, 0, 1, EBUSY},   // one consumer
      {b, 1, 0, 2, 0},      {a, 1, 0, 2, EBUSY},                         // one producer
      {a, 2, 0, 1, 0},      {b, 2, 0, 1, EBUSY},                         // one user of a pool
      {a, 1, 1, 1, ENOENT}, {a, 2, 9, 1, ENOENT},                        // not registered
      {a, 1, 0, 3, EINVAL}, {a, 2, 0, 2, EINVAL}, {a, 5, 0, 1, EINVAL}, {a, 1, 70000, 1, EINVAL},
  };
  // Access 1 is consumer or pool user and access 2 is producer; pools take only 1, and access 3,
  // type 5 and object 70000 are all invalid.
  for (auto& c : cases)
    EXPECT_EQ(lock(c.fd, 4, c.type, c.obj, c.access), c.err) << c.type << "/" << c.obj << "/" << c.access;

  Req wrong_code = {4, 1, 0, 1, TARVEX_OPT_KIRO_DETACH_138};
  // A cluster-detach code inside an attach request is refused, even though the payload is
  // otherwise valid.
  EXPECT_EQ(opt(b, TARVEX_OPT_KIRO_ATTACH_137, &wrong_code, sizeof(wrong_code)), EINVAL);

  // Unlocking gives an object to the next; an object not held cannot be unlocked.
  EXPECT_EQ(unlock(b, 4, 1, 0, 1), ENOENT);
  // Once `a` releases the consumer side of queue 0, `b` can take it.
  EXPECT_EQ(unlock(a, 4, 1, 0, 1), 0);
  EXPECT_EQ(lock(b, 4, 1, 0, 1), 0);
  // The cluster's unlock lets go of all the socket holds in it.
  EXPECT_EQ(unlock(a, 4, 0, 0, 0), 0);
  // Unlocking the cluster also released `a`'s hold on pool 0, so `b` gets the pool.
  EXPECT_EQ(lock(b, 4, 2, 0, 1), 0);
  // After that, `a` holds nothing in cluster 4.
  EXPECT_EQ(unlock(a, 4, 0, 0, 0), ENOENT);
}

TEST_F(Registry, LocksDieWithTheSocketAndTheProcess) {
  owned_cluster(5);
  int a = sock();
  ASSERT_EQ(lock(a, 5, 0, 0, 0), 0);
  ASSERT_EQ(lock(a, 5, 2, 0, 1), 0);
  // Closing the socket drops both the cluster and the pool locks.
  close_sock(a);
  int b = sock();
  ASSERT_EQ(lock(b, 5, 0, 0, 0), 0);
  EXPECT_EQ(lock(b, 5, 2, 0, 1), 0) << "released with the socket";
  ASSERT_EQ(unlock(b, 5, 2, 0, 1), 0);

  // A process that ends without closing anything holds nothing afterwards.
  EXPECT_EQ(in_child([&] {
              int fd = kport().socket();
              // The child takes the cluster, pool 0 and the producer side of queue 0, then exits
              // without closing its socket.
              bool ok = lock(fd, 5, 0, 0, 0) == 0 && lock(fd, 5, 2, 0, 1) == 0 && lock(fd, 5, 1, 0, 2) == 0;
              ::_exit(ok ? 0 : 1);
              return 1;
            }),
            0);
  // The child's pool and producer locks were released when its process ended.
  EXPECT_EQ(lock(b, 5, 2, 0, 1), 0);
  EXPECT_EQ(lock(b, 5, 1, 0, 2), 0);
}

TEST_F(Registry, ADeadOwnerLeavesNothingBehind) {
  ASSERT_EQ(in_child([] {
              int fd = kport().socket();
              Create c = {6, 0};
              Reg r = {6, 2, 4};
              Reg cl = {6, 0, 0};
              // Raw setsockopt calls, since the child cannot use the fixture's members.
              bool ok = kport().setsockopt(fd, 0, TARVEX_OPT_KIRO_CLUSTER_135, &c, sizeof(c)) == 0 &&
                        c.recovery == 0 &&
                        kport().setsockopt(fd, 0, TARVEX_OPT_KIRO_CLUSTER_136, &cl, sizeof(cl)) == 0 &&
                        kport().setsockopt(fd, 0, TARVEX_OPT_KIRO_CLUSTER_136, &r, sizeof(r)) == 0;
              ::_exit(ok ? 0 : 1);  // no close: the process dies with the reservation
              return 1;
            }),
            0);
  // The registration ended with its owner process, so the cluster is unknown again.
  EXPECT_EQ(lock(sock(), 6, 0, 0, 0), ENOENT) << "its owner is gone";
  int owner = sock();
  uint32_t recovery = 9;
  ASSERT_EQ(create(owner, 6, &recovery), 0);
  EXPECT_EQ(recovery, 0u) << "the id of a dead owner is free";
  ASSERT_EQ(reg(owner, 6, 0, 0), 0);
  int a = sock();
  ASSERT_EQ(lock(a, 6, 0, 0, 0), 0);
  // The re-created cluster does not inherit pool 4; it exists only after the new owner registers
  // it.
  EXPECT_EQ(lock(a, 6, 2, 4, 1), ENOENT) << "the dead owner's pool is not the new cluster's";
  EXPECT_EQ(reg(owner, 6, 2, 4), 0);
}

TEST_F(Registry, FilesAreTheOwnersAlone) {
  owned_cluster(7);
  struct stat st;
  ASSERT_EQ(::lstat(kRegistry, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The cluster file and one file per registered object.
  for (const char* name : {"cluster-7", "cluster-7.0.0", "cluster-7.1.0", "cluster-7.2.0"}) {
    ASSERT_EQ(::lstat((std::string(kRegistry) + "/" + name).c_str(), &st), 0) << name;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }

  // Planted entries are refused and left alone: a link, a file others may read.
  ASSERT_EQ(::symlink("/run/tarvex/planted-target", (std::string(kRegistry) + "/cluster-8").c_str()), 0);
  // A symlink at the cluster's path is refused with EACCES rather than followed.
  EXPECT_EQ(create(sock(), 8), EACCES);
  // The link's target was never created, so the symlink was not followed.
  EXPECT_NE(::access("/run/tarvex/planted-target", F_OK), 0);
  int fd = ::open((std::string(kRegistry) + "/cluster-9").c_str(), O_CREAT | O_RDWR, 0644);
  ASSERT_GE(fd, 0);
  ::fchmod(fd, 0644);
  ::close(fd);
  EXPECT_EQ(create(sock(), 9), EACCES);
  ASSERT_EQ(::lstat((std::string(kRegistry) + "/cluster-9").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(Registry, NameAndStatisticsAreStored) {
  int owner = owned_cluster(10);
  const char name[] = "tarvex-kiro-cluster-10";
  const char stats[] = "Buffers: 1\n";
  // Sent without the trailing NUL, so the payload length is the text length.
  EXPECT_EQ(opt(owner, TARVEX_OPT_APPL_NAME, name, sizeof(name) - 1), 0);
  EXPECT_EQ(opt(owner, TARVEX_OPT_APPL_STATS, stats, sizeof(stats) - 1), 0);
}
