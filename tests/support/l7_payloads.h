// Application payloads the DPI library stand-in dissects: HTTP requests and responses, DNS
// queries and responses, a TLS ClientHello with a server name.
#ifndef TARVEX_TEST_L7_PAYLOADS_H
#define TARVEX_TEST_L7_PAYLOADS_H

#include <stdint.h>

#include <string>

#include "frames.h"

namespace l7 {

using Payload = frames::Bytes;
using frames::put16;

inline Payload text(const std::string &s) { return Payload(s.begin(), s.end()); }

inline Payload http_request(const std::string &host, const std::string &path, const char *method = "GET") {
  return text(std::string(method) + " " + path + " HTTP/1.1\r\nUser-Agent: t\r\nHost: " + host +
              "\r\nAccept: */*\r\n\r\n");
}

inline Payload http_response(unsigned code) {
  return text("HTTP/1.1 " + std::to_string(code) + " Whatever\r\nContent-Length: 0\r\n\r\n");
}

// A DNS message with one question; a response when rcode >= 0 (no answers).
inline Payload dns(const std::string &name, uint16_t type, int rcode = -1, uint16_t id = 0x1234) {
  Payload p;
  put16(p, id);
  put16(p, rcode >= 0 ? uint16_t(0x8180 | (rcode & 0xF)) : 0x0100);
  put16(p, 1);
  put16(p, 0);
  put16(p, 0);
  put16(p, 0);
  size_t start = 0;
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    p.push_back(uint8_t(dot - start));
    p.insert(p.end(), name.begin() + long(start), name.begin() + long(dot));
    start = dot + 1;
  }
  p.push_back(0);
  put16(p, type);
  put16(p, 1);
  return p;
}

// A TLS record holding a ClientHello with the server_name extension.
inline Payload tls_client_hello(const std::string &server_name) {
  Payload sni;
  put16(sni, uint16_t(server_name.size() + 3));
  sni.push_back(0);
  put16(sni, uint16_t(server_name.size()));
  sni.insert(sni.end(), server_name.begin(), server_name.end());
  Payload extensions;
  put16(extensions, 0x000B);  // ec_point_formats, before the one that matters
  put16(extensions, 2);
  extensions.push_back(1);
  extensions.push_back(0);
  put16(extensions, 0x0000);
  put16(extensions, uint16_t(sni.size()));
  extensions.insert(extensions.end(), sni.begin(), sni.end());

  Payload hello = {0x03, 0x03};
  hello.insert(hello.end(), 32, 0xAB);  // random
  hello.push_back(0);                   // no session id
  put16(hello, 2);
  put16(hello, 0x1301);  // one cipher suite
  hello.push_back(1);
  hello.push_back(0);  // null compression
  put16(hello, uint16_t(extensions.size()));
  hello.insert(hello.end(), extensions.begin(), extensions.end());

  Payload handshake = {0x01, 0, uint8_t(hello.size() >> 8), uint8_t(hello.size())};
  handshake.insert(handshake.end(), hello.begin(), hello.end());
  Payload record = {0x16, 0x03, 0x01};
  put16(record, uint16_t(handshake.size()));
  record.insert(record.end(), handshake.begin(), handshake.end());
  return record;
}

}  // namespace l7

#endif
