/*
 * Routes HTTP requests through a trie of path segments kept per method. handle parses each pattern
 * into a Route owned by routes_, then walks or grows the trie under roots_[method] and leaves a
 * pointer to the Route on the node where the pattern ends. serve cleans the path and matches it
 * with backtracking (literal, then {name}, then rest-of-path). It redirects when a trailing slash
 * is missing or the path is not clean, and answers 404 or 405 when nothing matches. Otherwise it
 * pairs wildcard names with captured values in r.pathValues and calls the handler.
 */
#include "platform/router.h"

#include <algorithm>
#include <set>

#include "platform/quote.h"
#include "platform/url.h"

namespace corkboard::http {

struct Router::Route {
  std::string pattern;
  std::vector<std::string> names;  // of the wildcards, in path order
  size_t segments = 0;             // a trailing "/" counts as one
  bool endsInRest = false;         // trailing "/" or {name...}
  // Set only for {name...}; matchPath then captures the remaining path as the last value.
  bool restNamed = false;
  Handler handler;
};

// A trie over path segments. Every pattern ends at exactly one node.
struct Router::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
  std::unique_ptr<Node> single;  // {name}
  std::unique_ptr<Node> rest;    // trailing "/" or {name...}
  // Non-owning; the Route lives in routes_.
  const Route* route = nullptr;
};

// values holds captured segments in the same order as route->names.
struct Router::Match {
  const Route* route = nullptr;
  std::vector<std::string> values;
};

namespace {

struct Segment {
  std::string text;       // unescaped; "/" stands for a trailing slash
  std::string_view rest;  // the path after it, starting with "/" or empty
};

// Splits off the first segment of a path that starts with "/".
Segment firstSegment(std::string_view path) {
  // A lone "/" is the trailing slash, reported as text "/", which matchPath never gives to a
  // single wildcard.
  if (path == "/") return {"/", {}};
  path.remove_prefix(1);
  size_t end = std::min(path.find('/'), path.size());
  std::string_view raw = path.substr(0, end);
  // A segment with a bad escape is compared in its raw form rather than rejected.
  auto text = url::pathUnescape(raw);
  return {text ? std::move(*text) : std::string(raw), path.substr(end)};
}

// The cleaned path, keeping a trailing "/" (the mark of a directory or of a
// subtree pattern) that plain cleaning removes.
std::string cleanKeepingSlash(std::string_view path) {
  std::string rooted;
  if (!path.starts_with('/')) rooted.push_back('/');
  rooted.append(path);
  std::string clean = url::cleanPath(rooted);
  // The root "/" is left alone so it never becomes "//".
  if (rooted.ends_with('/') && clean != "/") clean.push_back('/');
  return clean;
}

// An empty query adds no "?".
std::string withQuery(std::string path, std::string_view query) {
  if (!query.empty()) {
    path.push_back('?');
    path.append(query);
  }
  return path;
}

// Wildcard names are non-empty runs of ASCII letters, digits and underscores.
bool validName(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

}  // namespace

Router::Router() = default;
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

Status Router::handle(std::string_view pattern, Handler handler) {
  auto bad = [&](std::string_view why) {
    return fail("invalid route pattern " + quote(pattern) + ": " + std::string(why));
  };
  std::string_view method;
  std::string_view path = pattern;
  // The method is everything before the first blank; with no blank the pattern goes under root key
  // "", which match tries for every method.
  if (size_t blank = pattern.find(' '); blank != std::string_view::npos) {
    method = pattern.substr(0, blank);
    path = pattern.substr(blank + 1);
  }
  if (!path.starts_with('/')) return bad("the path must start with \"/\"");

  auto route = std::make_unique<Route>();
  route->pattern = std::string(pattern);
  route->handler = std::move(handler);

  auto& root = roots_[std::string(method)];
  if (!root) root = std::make_unique<Node>();
  Node* node = root.get();
  std::string_view rest = path;
  while (!rest.empty()) {
    // Each pass consumes one "/segment"; for example "/a/{b}/" counts 3 segments.
    rest.remove_prefix(1);  // the "/" before this segment
    size_t end = std::min(rest.find('/'), rest.size());
    std::string_view seg = rest.substr(0, end);
    rest = rest.substr(end);
    ++route->segments;
    // The pattern "/" alone lands here with segments 1, so it matches every path of its method.
    if (seg.empty() && rest.empty()) {  // trailing "/"
      route->endsInRest = true;
      if (!node->rest) node->rest = std::make_unique<Node>();
      node = node->rest.get();
    } else if (seg.starts_with('{') && seg.ends_with('}')) {
      std::string_view name = seg.substr(1, seg.size() - 2);
      bool many = name.ends_with("...");
      if (many) name.remove_suffix(3);
      if (!validName(name)) return bad("bad wildcard name");
      if (std::find(route->names.begin(), route->names.end(), name) != route->names.end()) {
        return bad("duplicate wildcard name");
      }
      route->names.emplace_back(name);
      if (many) {
        if (!rest.empty()) return bad("{...} must be the last segment");
        // {name...} and a trailing "/" share the rest node, so "/a/" and "/a/{x...}" conflict on
        // registration.
        route->endsInRest = route->restNamed = true;
        if (!node->rest) node->rest = std::make_unique<Node>();
        node = node->rest.get();
      } else {
        if (!node->single) node->single = std::make_unique<Node>();
        node = node->single.get();
      }
    } else {
      // An empty middle segment comes from "//".
      if (seg.empty()) return bad("empty segment");
      if (seg.find_first_of("{}") != std::string_view::npos) return bad("bad wildcard");
      auto text = url::pathUnescape(seg);
      if (!text) return bad(text.error().text);
      // Literals are keyed unescaped, so "/a%62" and "/ab" reach the same node.
      auto& child = node->literals[*text];
      if (!child) child = std::make_unique<Node>();
      node = child.get();
    }
  }
  // Reaching an occupied node means the same method and shape, whatever the wildcard names.
  if (node->route) {
    return fail("route pattern " + quote(pattern) + " conflicts with " +
                quote(node->route->pattern));
  }
  // The pointer stays valid after the unique_ptr moves into routes_, because the Route itself does
  // not move.
  node->route = route.get();
  routes_.push_back(std::move(route));
  return {};
}

namespace {

// Go-style backtracking: try the literal child, then the one-segment
// wildcard, then the rest-of-path node, so the most specific pattern wins.
template <class Node, class Route>
const Route* matchPath(const Node* n, std::string_view path, std::vector<std::string>& values) {
  if (n == nullptr) return nullptr;
  // Only a node where some pattern ended yields a match once the path is used up.
  if (path.empty()) return n->route;
  Segment seg = firstSegment(path);
  if (auto it = n->literals.find(seg.text); it != n->literals.end()) {
    if (const Route* r = matchPath<Node, Route>(it->second.get(), seg.rest, values)) return r;
  }
  // Text "/" and an empty segment never fill {name}.
  if (seg.text != "/" && !seg.text.empty() && n->single) {
    values.push_back(seg.text);
    if (const Route* r = matchPath<Node, Route>(n->single.get(), seg.rest, values)) return r;
    // The capture is undone before the rest node is tried.
    values.pop_back();
  }
  // Example: "/files/{p...}" against "/files/x/y%20z" reaches here with "/x/y%20z" and captures
  // "x/y z".
  if (n->rest && n->rest->route) {
    if (n->rest->route->restNamed) {
      auto text = url::pathUnescape(path.substr(1));
      values.push_back(text ? std::move(*text) : std::string(path.substr(1)));
    }
    return n->rest->route;
  }
  return nullptr;
}

}  // namespace

Router::Match Router::match(std::string_view method, std::string_view path) const {
  Match m;
  auto tryMethod = [&](std::string_view name) {
    auto it = roots_.find(name);
    if (it == roots_.end()) return false;
    // Values left by a failed earlier method must not leak into this try.
    m.values.clear();
    m.route = matchPath<Node, Route>(it->second.get(), path, m.values);
    return m.route != nullptr;
  };
  if (tryMethod(method)) return m;
  // A GET pattern serves HEAD only when no HEAD pattern matched.
  if (method == "HEAD" && tryMethod("GET")) return m;
  if (tryMethod("")) return m;
  return {};
}

std::vector<std::string> Router::allowedMethods(std::string_view path) const {
  std::set<std::string> methods;
  // A path that matches only with "/" appended still counts, since serve would redirect it there.
  std::string slashed = std::string(path) + "/";
  for (const auto& [method, root] : roots_) {
    if (method.empty()) continue;  // it would have matched already
    std::vector<std::string> ignored;
    if (matchPath<Node, Route>(root.get(), path, ignored) ||
        (!path.ends_with('/') && matchPath<Node, Route>(root.get(), slashed, ignored))) {
      methods.insert(method);
    }
  }
  // The set keeps Allow sorted and free of duplicates.
  if (methods.contains("GET")) methods.insert("HEAD");
  return {methods.begin(), methods.end()};
}

namespace {

// True when the pattern matched `path` itself rather than something below
// it: no rest-of-path, or a trailing "/" right at the end of the path.
template <class Route>
bool exactMatch(const Route* r, std::string_view path) {
  if (r == nullptr) return false;
  if (!r->endsInRest) return true;
  if (!path.ends_with('/')) return false;
  // Example: "/a/" has segments 2, and path "/a/" has two slashes, so it is exact; "/a/b/" has
  // three, so it is only below the pattern.
  return r->segments == static_cast<size_t>(std::count(path.begin(), path.end(), '/'));
}

}  // namespace

void Router::serve(ResponseWriter& w, Request& r) const {
  std::string path = cleanKeepingSlash(r.rawPath);
  Match m = match(r.method, path);
  // Example: with "/" and "/a/" registered, "/a" matches "/" only from below, so it is not exact
  // and gets redirected to "/a/".
  if (!exactMatch(m.route, path) && !path.ends_with('/')) {
    std::string slashed = path + "/";
    if (exactMatch(match(r.method, slashed).route, slashed)) {
      redirect(w, r, withQuery(std::move(slashed), r.rawQuery), 301);
      return;
    }
  }
  // The slash check runs first, so a path needing both changes gets one redirect to the cleaned
  // form with "/" added.
  if (path != r.rawPath) {
    redirect(w, r, withQuery(std::move(path), r.rawQuery), 301);
    return;
  }
  if (m.route == nullptr) {
    auto allowed = allowedMethods(path);
    if (allowed.empty()) {
      error(w, "404 page not found", 404);
      return;
    }
    std::string allow;
    for (const auto& method : allowed) {
      if (!allow.empty()) allow += ", ";
      allow += method;
    }
    w.header().set("Allow", std::move(allow));
    error(w, "Method Not Allowed", 405);
    return;
  }
  r.pathValues.clear();
  // Bounded by both sizes, so names and values pair by position.
  for (size_t i = 0; i < m.route->names.size() && i < m.values.size(); ++i) {
    r.pathValues.emplace_back(m.route->names[i], std::move(m.values[i]));
  }
  m.route->handler(w, r);
}

Handler Router::share(Router router) {
  // Every copy of the returned handler shares this one const Router, which lives as long as any
  // copy.
  auto shared = std::make_shared<const Router>(std::move(router));
  return [shared](ResponseWriter& w, Request& r) { shared->serve(w, r); };
}

}  // namespace corkboard::http
