/*
 * Implements the handler-facing types. Headers keeps fields in order and matches names without
 * regard to case through sameName, ResponseWriter gathers a status and body parts in memory, and
 * error and redirect are built on it. Both helpers set their headers before calling writeHeader
 * and only then write, since headers may change only until the status is fixed.
 */
#include "platform/http.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>

#include "platform/http_wire.h"

namespace corkboard::http {
namespace {

bool sameName(std::string_view a, std::string_view b) {
  // Lengths are compared first, so strncasecmp sees two equal-sized names; "Content-Type" matches
  // "content-type".
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace

void Headers::add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::set(std::string name, std::string value) {
  // The first field of that name takes the value and keeps its own spelling of the name.
  auto it = std::find_if(fields_.begin(), fields_.end(),
                         [&](const Field& f) { return sameName(f.first, name); });
  if (it == fields_.end()) {
    add(std::move(name), std::move(value));
    return;
  }
  it->second = std::move(value);
  // Later duplicates go; the first keeps its place in the order.
  fields_.erase(std::remove_if(std::next(it), fields_.end(),
                               [&](const Field& f) { return sameName(f.first, it->first); }),
                fields_.end());
}

void Headers::del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return sameName(f.first, name); });
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (sameName(k, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string_view> Headers::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : fields_) {
    if (sameName(k, name)) out.push_back(v);
  }
  return out;
}

std::string_view Request::pathValue(std::string_view name) const {
  for (const auto& [k, v] : pathValues) {
    if (k == name) return v;
  }
  // An absent name and an empty value both give an empty view.
  return {};
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

void ResponseWriter::writeHeader(int status) {
  // A status of 0 means not yet written, so the first call wins; 42 or 1000 become 500.
  if (status_ != 0) return;
  // A code outside the three-digit range cannot go on a status line.
  status_ = (status >= 100 && status <= 999) ? status : 500;
}

void ResponseWriter::write(std::string_view data) {
  // Writing fixes the status at 200 if none was set, so a later writeHeader is ignored.
  writeHeader(200);
  if (data.empty()) return;
  body_size_ += data.size();
  // Consecutive writes share one buffer, so a handler that writes in small
  // pieces still goes out in one send.
  if (!body_.empty()) {
    if (auto* last = std::get_if<std::string>(&body_.back())) {
      last->append(data);
      return;
    }
  }
  // A new part starts at the front or after a FileRange.
  body_.emplace_back(std::string(data));
}

void ResponseWriter::writeFile(FileRange range) {
  writeHeader(200);
  // A zero-length range still fixes the status but adds no part.
  if (range.length == 0) return;
  body_size_ += range.length;
  body_.emplace_back(std::move(range));
}

void error(ResponseWriter& w, std::string_view message, int status) {
  auto& h = w.header();
  // Dropped so that a length set for the intended body cannot contradict the message.
  h.del("Content-Length");
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  std::string body(message);
  body.push_back('\n');
  w.write(body);
}

void redirect(ResponseWriter& w, const Request& r, std::string_view location, int status) {
  auto& h = w.header();
  h.set("Location", std::string(location));
  bool get = r.method == "GET";
  if (get || r.method == "HEAD") h.set("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(status);
  if (get) {
    // HTML-escaped so the location cannot break out of the quoted href.
    w.write("<a href=\"" + htmlEscape(location) + "\">" + reasonPhrase(status) + "</a>.\n");
  }
}

}  // namespace corkboard::http
