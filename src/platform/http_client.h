#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "platform/error.h"

// The image fetch: one GET of a member-given URL, its body streamed to a sink.
namespace corkboard::http_client {

// A body bigger than this is refused: the fetch runs on behalf of any member
// and lands on the server's disk, and a gzip answer can expand a thousandfold.
inline constexpr int64_t kMaxBodyBytes = int64_t{64} << 20;

struct Limits {
  int64_t maxBodyBytes = kMaxBodyBytes;  // counted after gzip decoding
  std::chrono::milliseconds connect{30'000};
  std::chrono::milliseconds tlsHandshake{10'000};
};

// Receives the body in order, chunk by chunk; an error ends the fetch and is
// handed back unchanged.
using BodySink = std::function<Status(std::string_view chunk)>;

// GETs `url` (http or https only), following up to 10 requests in all, and
// streams the final answer's body, gzip-decoded, into `sink` whatever its
// status code and content type. Sends no headers of the caller's. Proxies come
// from HTTP_PROXY/http_proxy, HTTPS_PROXY/https_proxy and NO_PROXY/no_proxy
// (upper case first), read at each call; localhost and loopback addresses are
// always reached directly. Connecting may take `limits.connect` and a TLS
// handshake `limits.tlsHandshake`; the whole exchange has no time limit.
//
// Errors read `Get "URL": reason` (`parse "URL": reason` for a text that is no
// URL), e.g. `Get "ftp://x/a.png": unsupported protocol scheme "ftp"` or
// `Get "http://127.0.0.1:1/": dial tcp 127.0.0.1:1: connect: connection
// refused`. A sink error comes back unchanged. On error the sink may have
// received part of a body.
//
// Blocks the calling thread only; any number of fetches may run at once.
Status get(std::string_view url, const BodySink& sink, const Limits& limits = {});

}  // namespace corkboard::http_client
