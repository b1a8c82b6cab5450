#include "platform/data_uri.h"

#include <array>
#include <cstdint>

#include "platform/base64.h"
#include "platform/url.h"
#include "platform/utf8.h"

namespace corkboard::data_uri {
namespace {

constexpr std::string_view kPrefix = "data:";

// RFC 2045 token characters: printable ASCII without blank, '"' and the
// tspecials.
bool isToken(char c) {
  if (c <= ' ' || c > '~' || c == '"') return false;
  return std::string_view("()<>@,;:\\/[]?=").find(c) == std::string_view::npos;
}

// Characters allowed raw in non-base64 data: printable ASCII minus what a URL
// may not carry unescaped.
bool isPlainDataChar(char c) {
  if (c <= ' ' || c > '~') return false;
  return std::string_view("\"`#<>[\\]^{|}").find(c) == std::string_view::npos;
}

bool isBase64DataChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/' || c == '=' || c == '\n';
}

bool isAscii(char c) {
  return static_cast<unsigned char>(c) < 0x80;
}

// Only the beginning of the type is looked at: a type such as "imagery"
// passes here and is refused later by whoever wants an exact type.
bool hasKnownTypePrefix(std::string_view type) {
  static constexpr std::array<std::string_view, 7> kKnown = {
      "text", "image", "audio", "video", "application", "message", "multipart"};
  for (std::string_view known : kKnown) {
    if (type.starts_with(known)) return true;
  }
  return false;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads `count` hex digits at `s[i]`, or -1.
long hexRun(std::string_view s, size_t i, size_t count) {
  if (i + count > s.size()) return -1;
  long v = 0;
  for (size_t k = 0; k < count; ++k) {
    int d = hexDigit(s[i + k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// Resolves the backslash escapes of a quoted parameter value: the escapes of
// a double-quoted string literal in Go or C (\n, \x41, \u00e9, \101, ...).
Result<std::string> unescapeQuoted(std::string_view s) {
  auto bad = [] { return fail("invalid syntax"); };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\n') return bad();
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (++i >= s.size()) return bad();
    char e = s[i];
    switch (e) {
      case 'a':
        out.push_back('\a');
        continue;
      case 'b':
        out.push_back('\b');
        continue;
      case 'f':
        out.push_back('\f');
        continue;
      case 'n':
        out.push_back('\n');
        continue;
      case 'r':
        out.push_back('\r');
        continue;
      case 't':
        out.push_back('\t');
        continue;
      case 'v':
        out.push_back('\v');
        continue;
      case '\\':
        out.push_back('\\');
        continue;
      case '"':
        out.push_back('"');
        continue;
      default:
        break;
    }
    if (e == 'x') {
      long v = hexRun(s, i + 1, 2);
      if (v < 0) return bad();
      out.push_back(static_cast<char>(v));
      i += 2;
    } else if (e == 'u' || e == 'U') {
      size_t n = e == 'u' ? 4 : 8;
      long v = hexRun(s, i + 1, n);
      if (v < 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return bad();
      utf8::append(out, static_cast<char32_t>(v));
      i += n;
    } else if (e >= '0' && e <= '7') {
      if (i + 2 >= s.size()) return bad();
      int v = 0;
      for (size_t k = i; k < i + 3; ++k) {
        if (s[k] < '0' || s[k] > '7') return bad();
        v = v * 8 + (s[k] - '0');
      }
      if (v > 0377) return bad();
      out.push_back(static_cast<char>(v));
      i += 2;
    } else {
      return bad();
    }
  }
  return out;
}

// A left-to-right reader over the text after "data:". Each step returns the
// first fault it meets; `i` always points at the next unread byte.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  Result<DataURI> run() {
    if (atEnd()) return fail("missing comma before data");
    char c = peek();
    if (c != ',' && c != ';') {
      if (!isToken(c)) return fail("invalid character after data prefix");
      if (auto st = mediaType(); !st) return std::unexpected(st.error());
    }
    // Here peek() is ',' or ';'.
    while (peek() == ';') {
      ++i_;
      if (auto st = parameter(); !st) return std::unexpected(st.error());
    }
    ++i_;  // the comma
    if (auto st = data(); !st) return std::unexpected(st.error());
    return std::move(uri_);
  }

 private:
  bool atEnd() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }

  Status mediaType() {
    size_t start = i_;
    bool extension = false;
    if (peek() == 'x' || peek() == 'X') {
      // The byte after the x is part of the type unchecked; "x-" makes an
      // extension type, free of the list of known types.
      ++i_;
      if (!atEnd()) extension = s_[i_++] == '-';
    }
    for (;; ++i_) {
      if (atEnd()) return fail("missing media type slash");
      if (peek() == '/') break;
      if (!isToken(peek())) return fail("invalid character for media type");
    }
    std::string_view type = s_.substr(start, i_ - start);
    if (!extension && !hasKnownTypePrefix(type)) return fail("invalid media type");
    uri_.type = std::string(type);
    ++i_;  // the slash
    start = i_;
    for (;; ++i_) {
      if (atEnd()) return fail("incomplete media type");
      if (peek() == ',' || peek() == ';') break;
      if (!isToken(peek())) return fail("invalid character for media subtype");
    }
    if (i_ > start) uri_.subtype = std::string(s_.substr(start, i_ - start));
    return {};
  }

  // One "attribute=value" after a ';', or the final "base64". Leaves `i_` on
  // the ';' or ',' that ends it.
  Status parameter() {
    if (atEnd() || peek() == ',' || peek() == '=') return fail("unterminated parameter sequence");
    size_t start = i_;
    for (;; ++i_) {
      if (atEnd()) return fail("unterminated parameter sequence");
      if (peek() == '=' || peek() == ',') break;
      if (!isToken(peek())) return fail("invalid character for parameter attribute");
    }
    std::string attribute(s_.substr(start, i_ - start));
    if (peek() == ',') {
      if (attribute != "base64") return fail("expected base64, got " + attribute);
      uri_.base64 = true;
      return {};
    }
    ++i_;  // the '='
    if (atEnd()) return fail("missing comma before data");
    Result<std::string> value = peek() == '"' ? quotedValue() : tokenValue();
    if (!value) return std::unexpected(value.error());
    uri_.params.emplace_back(std::move(attribute), std::move(*value));
    return {};
  }

  Result<std::string> tokenValue() {
    if (!isToken(peek())) return fail("invalid character for parameter value");
    size_t start = i_;
    for (;; ++i_) {
      if (atEnd()) return fail("missing comma before data");
      if (peek() == ';' || peek() == ',') break;
      if (!isToken(peek())) return fail("invalid character for parameter value");
    }
    return url::pathUnescape(s_.substr(start, i_ - start));
  }

  Result<std::string> quotedValue() {
    size_t start = ++i_;  // past the opening quote
    for (;; ++i_) {
      if (atEnd()) return fail("unclosed quoted string");
      char c = peek();
      if (c == '"') break;
      if (!isAscii(c)) return fail("invalid character for parameter value");
      if (c == '\\') {
        if (++i_ >= s_.size()) return fail("unclosed quoted string");
        if (!isAscii(peek())) return fail("invalid escaped character");
      }
    }
    auto value = unescapeQuoted(s_.substr(start, i_ - start));
    if (!value) return value;
    ++i_;  // the closing quote
    if (atEnd()) return fail("missing comma before data");
    if (peek() != ';' && peek() != ',') return fail("expected semicolon or comma");
    return value;
  }

  Status data() {
    std::string_view text = s_.substr(i_);
    auto allowed = uri_.base64 ? isBase64DataChar : isPlainDataChar;
    for (char c : text) {
      if (!allowed(c)) return fail("invalid data character");
    }
    auto bytes = uri_.base64
                     ? base64::decode(text, base64::Alphabet::Standard, base64::Padding::Required)
                     : url::pathUnescape(text);
    if (!bytes) return std::unexpected(bytes.error());
    uri_.data = std::move(*bytes);
    return {};
  }

  std::string_view s_;
  size_t i_ = 0;
  DataURI uri_;
};

}  // namespace

Result<DataURI> decode(std::string_view text) {
  if (!text.starts_with(kPrefix)) return fail("missing data prefix");
  return Reader(text.substr(kPrefix.size())).run();
}

}  // namespace corkboard::data_uri
