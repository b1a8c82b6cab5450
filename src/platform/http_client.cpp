#include "platform/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <fmt/core.h>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "platform/ascii.h"
#include "platform/fs.h"
#include "platform/quote.h"

namespace corkboard::http_client {
namespace {

using Clock = std::chrono::steady_clock;

// A redirect in answer to the tenth request ends the fetch.
constexpr int kMaxRequests = 10;

void initCurlOnce() {
  // curl_global_init is not thread-safe itself; a function-local static runs
  // it exactly once, before any easy handle exists.
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)code;
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::string parseError(std::string_view shown, std::string_view reason) {
  return fmt::format("parse {}: {}", quote(shown), reason);
}

std::string getError(std::string_view shown, std::string_view reason) {
  return fmt::format("Get {}: {}", quote(shown), reason);
}

// Members paste URLs as browsers show them: with blanks, non-ASCII letters
// and other bytes a URI may not hold raw. Those are percent-encoded after the
// authority, as a browser would before sending; the authority is left alone
// so that a bad host name still fails. A "%" that starts no escape is a fault
// except in the query, where it stands for itself.
Result<std::string> escapeForWire(std::string_view text, std::string_view shown) {
  size_t from = 0;
  size_t colon = text.find(':');
  if (colon != std::string_view::npos && text.find_first_of("/?#") > colon) {
    from = colon + 1;
    if (text.substr(from).starts_with("//")) {
      from = text.find_first_of("/?#", from + 2);
      if (from == std::string_view::npos) from = text.size();
    }
  }
  std::string out(text.substr(0, from));
  bool inQuery = false;
  bool inFragment = false;
  for (size_t i = from; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '?' && !inFragment) inQuery = true;
    if (c == '#' && !inFragment) {
      inFragment = true;
      inQuery = false;
      out.push_back('#');
      continue;
    }
    if (c == '%' && !(i + 2 < text.size() && isHex(text[i + 1]) && isHex(text[i + 2]))) {
      if (!inQuery) {
        return fail(parseError(shown, "invalid URL escape " + quote(text.substr(i, 3))));
      }
      out += "%25";
      continue;
    }
    if (c >= 0x80 || std::string_view(" \"<>\\^`{|}[]#").find(c) != std::string_view::npos) {
      out += fmt::format("%{:02X}", c);
      continue;
    }
    out.push_back(static_cast<char>(c));
  }
  return out;
}

struct Target {
  std::string wire;   // what libcurl is given
  std::string shown;  // what errors quote
  std::string scheme;
  bool loopback = false;
};

bool isLoopback(const boost::urls::url_view& u) {
  std::string host = u.host_address();
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
      return host.starts_with("127.");
    case boost::urls::host_type::ipv6: {
      in6_addr a{};
      if (inet_pton(AF_INET6, host.c_str(), &a) != 1) return false;
      if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
      return IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127;
    }
    case boost::urls::host_type::name:
      return ascii::lower(host) == "localhost";
    default:
      return false;
  }
}

bool isSchemeText(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return false;
  }
  return true;
}

// The faults members make most, named in the words Go's URL parser uses, so
// that the answer says more than "invalid URL".
std::optional<std::string> syntaxFault(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return "net/url: invalid control character in URL";
  }
  size_t colon = text.find(':');
  if (colon == 0) return "missing protocol scheme";
  if (colon != std::string_view::npos && colon < text.find_first_of("/?#") &&
      !isSchemeText(text.substr(0, colon))) {
    return "first path segment in URL cannot contain colon";
  }
  size_t start = text.find("://");
  if (start == std::string_view::npos) return std::nullopt;
  std::string_view authority = text.substr(start + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return "missing ']' in host";
    host = authority.substr(0, close + 1);
    port = authority.substr(close + 1);
  } else if (size_t c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c);
  }
  if (!port.empty() &&
      (port[0] != ':' || port.find_first_not_of("0123456789", 1) != std::string_view::npos)) {
    return fmt::format("invalid port {} after host", quote(port));
  }
  for (char c : host) {
    if (std::string_view(" \\^`{|}").find(c) != std::string_view::npos) {
      return fmt::format("invalid character {} in host name", quote(std::string_view(&c, 1)));
    }
  }
  return std::nullopt;
}

// Checks a URL the way the fetch needs it: parseable, http or https, with a
// host. `shown` is the text errors quote.
Result<Target> prepare(std::string_view text, std::string shown) {
  if (auto fault = syntaxFault(text)) return fail(parseError(shown, *fault));
  auto wire = escapeForWire(text, shown);
  if (!wire) return std::unexpected(wire.error());
  auto parsed = boost::urls::parse_uri_reference(*wire);
  if (!parsed) {
    return fail(parseError(shown, fmt::format("invalid URL ({})", parsed.error().message())));
  }
  boost::urls::url_view u = *parsed;

  Target t;
  t.scheme = u.has_scheme() ? ascii::lower(u.scheme()) : "";
  if (u.has_password()) {
    boost::urls::url masked(u);
    masked.set_password("***");
    shown = std::string(masked.buffer());
  }
  t.shown = std::move(shown);
  if (t.scheme != "http" && t.scheme != "https") {
    return fail(getError(t.shown, "unsupported protocol scheme " + quote(t.scheme)));
  }
  if (!u.has_authority() || u.encoded_host().empty()) {
    return fail(getError(t.shown, "http: no Host in request URL"));
  }
  t.loopback = isLoopback(u);
  t.wire = std::move(*wire);
  return t;
}

std::string envAny(const char* upper, const char* lowerName) {
  for (const char* name : {upper, lowerName}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return "";
}

// libcurl honours "*" only as the whole list; a "*" anywhere means all hosts.
std::string noProxyList() {
  std::string list = envAny("NO_PROXY", "no_proxy");
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = std::min(list.find(',', start), list.size());
    std::string_view entry = std::string_view(list).substr(start, end - start);
    while (!entry.empty() && entry.front() == ' ') entry.remove_prefix(1);
    while (!entry.empty() && entry.back() == ' ') entry.remove_suffix(1);
    if (entry == "*") return "*";
    start = end + 1;
  }
  return list;
}

bool isFollowedRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What the callbacks of one request share.
struct Transfer {
  const BodySink* sink = nullptr;
  const Limits* limits = nullptr;
  int64_t received = 0;
  std::optional<Error> sinkError;
  bool tooLarge = false;
  long status = 0;
  std::string location;  // the raw Location field of the current answer
  std::optional<Clock::time_point> tlsStarted;
  bool tlsTimedOut = false;
  std::string address;  // "IP:PORT" of the last connection attempt
  CURL* easy = nullptr;

  bool isRedirect() const { return isFollowedRedirect(status) && !location.empty(); }
};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new answer (an interim 1xx one included) starts over.
    size_t sp = line.find(' ');
    t->status =
        sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
    t->location.clear();
  } else if (size_t colon = line.find(':');
             colon != std::string_view::npos && ascii::lower(line.substr(0, colon)) == "location") {
    t->location = std::string(trim(line.substr(colon + 1)));
  }
  return size * count;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (t->isRedirect()) return n;  // the body of a redirect is not the image
  t->received += static_cast<int64_t>(n);
  if (t->received > t->limits->maxBodyBytes) {
    t->tooLarge = true;
    return 0;
  }
  if (Status st = (*t->sink)(std::string_view(data, n)); !st) {
    t->sinkError = st.error();
    return 0;
  }
  return n;
}

// libcurl calls this for every new TLS connection, just before the
// handshake: the start of the handshake's own time limit.
CURLcode onTlsContext(CURL*, void*, void* user) {
  static_cast<Transfer*>(user)->tlsStarted = Clock::now();
  return CURLE_OK;
}

// Called about once a second while the request runs. libcurl has no
// handshake time limit of its own, so it is enforced here.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (!t->tlsStarted) return 0;
  curl_off_t done = 0;
  curl_easy_getinfo(t->easy, CURLINFO_APPCONNECT_TIME_T, &done);
  if (done > 0 || t->status != 0) {
    t->tlsStarted.reset();
    return 0;
  }
  if (Clock::now() - *t->tlsStarted > t->limits->tlsHandshake) {
    t->tlsTimedOut = true;
    return 1;
  }
  return 0;
}

std::string limitText(int64_t bytes) {
  if (bytes % (int64_t{1} << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
  return fmt::format("{} bytes", bytes);
}

// libcurl does not keep the address of a failed connection attempt, and Go's
// reasons name it, so sockets are opened here and the address noted.
curl_socket_t onOpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  char ip[INET6_ADDRSTRLEN] = {};
  if (address->family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(&address->addr);
    inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
    t->address = fmt::format("{}:{}", ip, ntohs(in->sin_port));
  } else if (address->family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address->addr);
    inet_ntop(AF_INET6, &in6->sin6_addr, ip, sizeof ip);
    t->address = fmt::format("[{}]:{}", ip, ntohs(in6->sin6_port));
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// The reason of a failed request, in the words Go's client uses where the
// failure is a common one, otherwise libcurl's own.
std::string reasonFor(CURL* easy, const Transfer& t, CURLcode code, const char* errbuf,
                      bool viaProxy) {
  std::string proxyPrefix = viaProxy ? "proxyconnect tcp: " : "";
  long osErrno = 0;
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno);
  const std::string& addr = t.address;
  switch (code) {
    case CURLE_COULDNT_CONNECT:
      if (osErrno != 0 && !addr.empty()) {
        return fmt::format("{}dial tcp {}: connect: {}", proxyPrefix, addr,
                           fs::reason(static_cast<int>(osErrno)));
      }
      break;
    case CURLE_OPERATION_TIMEDOUT: {
      curl_off_t connected = 0;
      curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connected);
      if (connected == 0 && !addr.empty()) {
        return fmt::format("{}dial tcp {}: i/o timeout", proxyPrefix, addr);
      }
      break;
    }
    case CURLE_GOT_NOTHING:
      return "EOF";
    case CURLE_PARTIAL_FILE:
      return "unexpected EOF";
    default:
      break;
  }
  if (errbuf[0] != '\0') return errbuf;
  return curl_easy_strerror(code);
}

// Settings that stay the same for every request of one fetch.
void configure(CURL* easy, Transfer& t, char* errbuf) {
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);  // followed here, see get()
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(easy, CURLOPT_USERAGENT, "corkboard-image-fetch");
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(t.limits->connect.count()));
  curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE,
                   static_cast<curl_off_t>(t.limits->maxBodyBytes));
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &t);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, onTlsContext);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &t);
}

// One request of the fetch. The proxy is chosen per request, since a
// redirect may change the scheme or lead to the local host.
Status perform(CURL* easy, Transfer& t, const Target& target, char* errbuf) {
  std::string proxy;
  if (!target.loopback) {
    proxy = target.scheme == "https" ? envAny("HTTPS_PROXY", "https_proxy")
                                     : envAny("HTTP_PROXY", "http_proxy");
  }
  std::string noProxy = noProxyList();
  // Both are always set: an empty proxy also keeps libcurl from reading the
  // environment itself, which it does differently (it ignores HTTP_PROXY).
  curl_easy_setopt(easy, CURLOPT_URL, target.wire.c_str());
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(easy, CURLOPT_NOPROXY, noProxy.c_str());

  t.status = 0;
  t.location.clear();
  t.tlsStarted.reset();
  t.address.clear();
  errbuf[0] = '\0';
  CURLcode code = curl_easy_perform(easy);
  if (code == CURLE_OK) return {};
  if (t.sinkError) return fail(*t.sinkError);
  if (t.tooLarge || code == CURLE_FILESIZE_EXCEEDED) {
    return fail(
        getError(target.shown, "response body larger than " + limitText(t.limits->maxBodyBytes)));
  }
  if (t.tlsTimedOut) return fail(getError(target.shown, "net/http: TLS handshake timeout"));
  return fail(getError(target.shown, reasonFor(easy, t, code, errbuf, !proxy.empty())));
}

}  // namespace

Status get(std::string_view url, const BodySink& sink, const Limits& limits) {
  auto target = prepare(url, std::string(url));
  if (!target) return std::unexpected(target.error());
  initCurlOnce();
  Easy easy(curl_easy_init());
  if (!easy) return fail(getError(target->shown, "cannot create a libcurl handle"));

  Transfer t;
  t.sink = &sink;
  t.limits = &limits;
  t.easy = easy.get();
  char errbuf[CURL_ERROR_SIZE];
  configure(easy.get(), t, errbuf);

  // Redirects are followed here rather than by libcurl, so that every
  // request gets its own proxy decision and scheme check.
  for (int request = 1;; ++request) {
    if (Status st = perform(easy.get(), t, *target, errbuf); !st) return st;
    if (!t.isRedirect()) return {};
    if (request == kMaxRequests) {
      return fail(getError(t.location, fmt::format("stopped after {} redirects", kMaxRequests)));
    }
    char* next = nullptr;
    curl_easy_getinfo(easy.get(), CURLINFO_REDIRECT_URL, &next);
    if (next == nullptr) {
      return fail(getError(target->shown, "failed to parse Location header " + quote(t.location)));
    }
    target = prepare(next, next);
    if (!target) return std::unexpected(target.error());
  }
}

}  // namespace corkboard::http_client
