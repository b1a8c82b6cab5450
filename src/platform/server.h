#pragma once

// The HTTP/1.1 server. No Asio or Beast here: only server.cpp pays for them.

#include <cstdint>

#include "platform/error.h"
#include "platform/http.h"

namespace corkboard::http {

// Largest request body the server reads. A client may declare or send more;
// it gets 413 and the connection closes, so no request makes the server
// buffer more than this (the account and post handlers accept 10 MiB).
inline constexpr uint64_t kMaxRequestBody = 64ull << 20;

// Largest request line plus header block; more gets 431.
inline constexpr uint32_t kMaxRequestHead = 64u << 10;

// Serves plain HTTP on TCP port `port` of every interface (IPv6 and IPv4 on
// one dual-stack socket where the system allows, IPv4 otherwise), handing
// every request to `root`.
//
// Connections are served asynchronously, so an idle keep-alive connection
// ties up no thread; handlers run on a pool of worker threads that grows
// while all are busy, so a handler may block. Requests on one connection are
// answered one after another, in order. There are no read, write or idle
// time-outs. Malformed requests get 400, oversized ones 413 or 431, and the
// connection closes after them.
//
// Returns only on failure, with a text such as
// "listen tcp :8080: bind: address already in use" (or, for a port outside
// 0..65535, "listen tcp: address 70000: invalid port").
Status serve(int64_t port, Handler root);

}  // namespace corkboard::http
