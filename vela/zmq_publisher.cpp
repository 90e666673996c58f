/*
 * The ZeroMQ publisher of a flow table: libzmq opened at run time once per process, one context
 * and one publisher socket per table, connected or bound to the endpoints the application names,
 * and two-frame messages sent under the publisher's lock.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>

#include "dl_table.h"
#include "tvx/bytes.h"
#include "zmq_export.h"

namespace {

/* libzmq's values; its header is not needed to build the flow table. */
constexpr int kZmqPub = 1;
constexpr int kZmqSndMore = 2;
constexpr int kZmqSndBuf = 11;
constexpr int kZmqLinger = 17;
constexpr int kConnectSendBuffer = 8388608;
/* How long closing waits for messages still queued towards a peer. libzmq waits for ever by
 * default, so a table whose subscriber went away could never be destroyed. */
constexpr int kLingerMs = 1000;

enum ZmqRow : unsigned {
  ctx_new,
  socket_new,
  curve_keypair,
  setsockopt,
  connect,
  bind,
  send,
  close_socket,
  ctx_destroy,
  kZmqRows
};

tarvex_vela_dl_function zmq_function_table[kZmqRows + 1] = {
    {"zmq_ctx_new", nullptr}, {"zmq_socket", nullptr}, {"zmq_curve_keypair", nullptr},
    {"zmq_setsockopt", nullptr}, {"zmq_connect", nullptr}, {"zmq_bind", nullptr},
    {"zmq_send", nullptr}, {"zmq_close", nullptr}, {"zmq_ctx_destroy", nullptr},
    {nullptr, nullptr}};

using CtxNew = void *(*)();
using SocketNew = void *(*)(void *, int);
using SetSockOpt = int (*)(void *, int, const void *, size_t);
using Endpoint = int (*)(void *, const char *);
using Send = int (*)(void *, const void *, size_t, int);
using Close = int (*)(void *);

template <typename Fn>
Fn zmq(ZmqRow row) {
  return reinterpret_cast<Fn>(zmq_function_table[row].function);
}

int load() {
  /* The runtime's versioned name first: the unversioned one comes only with the development files. */
  void *library = dlopen("libzmq.so.5", RTLD_LAZY);
  if (library == nullptr) library = dlopen("libzmq.so", RTLD_LAZY);
  if (library == nullptr) {
    printf("*** libzmq not found, please install it ***\n");
    return -1;
  }
  if (const char *missing = tarvex_vela_dl_resolve(library, zmq_function_table)) {
    printf("*** %s not found ***\n", missing);
    return -1;
  }
  return 1;
}

const char *topic_of(uint8_t type) {
  switch (type) {
    case 0: return "flow";
    case 1: return "event";
    case 2: return "counter";
    case 3: return "index";
    default: return "";
  }
}

/* Connects or binds every non-empty endpoint of the comma-separated list; a failing one is
 * reported and skipped. */
void attach_endpoints(tarvex_vela_zmq *publisher) {
  char *list = strdup(publisher->endpoints);
  if (list == nullptr) return;
  Endpoint attach = zmq<Endpoint>(publisher->connect_mode ? connect : bind);
  char *save = nullptr;
  for (char *endpoint = strtok_r(list, ",", &save); endpoint != nullptr; endpoint = strtok_r(nullptr, ",", &save)) {
    if (attach(publisher->socket, endpoint) == 0) continue;
    if (publisher->connect_mode)
      fprintf(stderr, "Unable to export flows towards ZMQ endpoint %s: %s", endpoint, strerror(errno));
    else
      fprintf(stderr, "Unable to bind ZMQ endpoint %s: %s", endpoint, strerror(errno));
  }
  free(list);
}

void release(tarvex_vela_zmq *publisher) {
  if (publisher->socket != nullptr) zmq<Close>(close_socket)(publisher->socket);
  if (publisher->context != nullptr) {
    zmq<Close>(ctx_destroy)(publisher->context);
    pthread_rwlock_destroy(&publisher->send_lock);
  }
  publisher->socket = publisher->context = nullptr;
}

} /* namespace */

extern "C" {

int zmq_lib_init(void) {
  static std::once_flag once;
  static int state = 0;
  std::call_once(once, [] { state = load(); });
  return state;
}

int tarvex_vela_zmq_init(tarvex_vela_zmq *publisher) {
  if (zmq_lib_init() != 1) {
    fprintf(stderr, "*** zmq not found or missing symbols ***\n");
    return -1;
  }
  if (publisher->endpoints == nullptr) return 0;

  publisher->message_id = 0;
  pthread_rwlock_init(&publisher->send_lock, nullptr);
  publisher->context = zmq<CtxNew>(ctx_new)();
  if (publisher->context == nullptr) {
    pthread_rwlock_destroy(&publisher->send_lock);
    fprintf(stderr, "Unable to initialize ZMQ %s (context)", publisher->endpoints);
    return -1;
  }
  publisher->socket = zmq<SocketNew>(socket_new)(publisher->context, kZmqPub);
  if (publisher->socket == nullptr) {
    fprintf(stderr, "Unable to initialize ZMQ %s (publisher)", publisher->endpoints);
    release(publisher);
    return -2;
  }
  if (publisher->server_key != nullptr) {
    fprintf(stderr, "ZMQ encryption is not available, it requires ZMQ >= 4.1");
    release(publisher);
    return -3;
  }
  zmq<SetSockOpt>(setsockopt)(publisher->socket, kZmqLinger, &kLingerMs, sizeof(int));
  if (publisher->connect_mode &&
      zmq<SetSockOpt>(setsockopt)(publisher->socket, kZmqSndBuf, &kConnectSendBuffer, sizeof(int)) != 0)
    fprintf(stderr, "ZMQ set sending buffer failed");
  attach_endpoints(publisher);
  return 0;
}

int tarvex_vela_zmq_send(tarvex_vela_zmq *publisher, const void *payload, uint32_t length, uint8_t type,
                         uint8_t version) {
  uint8_t header[TARVEX_VELA_ZMQ_HEADER_BYTES] = {};
  const char *topic = topic_of(type);
  memcpy(header, topic, strlen(topic));
  header[16] = version;
  header[17] = 0;
  /* The field holds 16 bits; the payload frame carries the whole payload and its own size. */
  tvx::store_le16(header + 18, static_cast<uint16_t>(length));

  pthread_rwlock_wrlock(&publisher->send_lock);
  tvx::store_be32(header + 20, publisher->message_id);
  errno = 0;
  Send send_frame = zmq<Send>(send);
  /* A payload whose header was refused would reach subscribers as a message of its own. */
  int rc = send_frame(publisher->socket, header, sizeof(header), kZmqSndMore);
  if (rc >= 0) rc = send_frame(publisher->socket, payload, length, 0);
  if (rc <= 0) fprintf(stderr, "rc=%d - errno=%d/%s", rc, errno, strerror(errno));
  if (rc == -1) {
    pthread_rwlock_unlock(&publisher->send_lock);
    /* Only a JSON payload is text, and not a terminated one. */
    if (version == TARVEX_VELA_ZMQ_VERSION_JSON)
      fprintf(stderr, "[ZMQ] Send error [%s] %.*s", topic, static_cast<int>(length),
              static_cast<const char *>(payload));
    else
      fprintf(stderr, "[ZMQ] Send error [%s] (%u bytes)", topic, length);
    return 0;
  }
  publisher->message_id++;
  pthread_rwlock_unlock(&publisher->send_lock);
  return 1;
}

void tarvex_vela_zmq_close(tarvex_vela_zmq *publisher) {
  if (publisher->context == nullptr && publisher->socket == nullptr) return;
  release(publisher);
}

} /* extern "C" */
