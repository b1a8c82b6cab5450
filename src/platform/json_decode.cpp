#include "platform/json_decode.h"

#include <exception>
#include <optional>
#include <vector>

#include <fmt/core.h>
#include <boost/json/basic_parser_impl.hpp>

#include "platform/quote.h"
#include "platform/utf8.h"

namespace corkboard::json {
namespace {

namespace bj = boost::json;

// Go's scanner refuses deeper nesting; matching it keeps the same documents
// acceptable, and the parser keeps its own stack, so depth costs no
// recursion.
constexpr size_t kMaxDepth = 10000;

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool allBlank(std::string_view s) {
  for (char c : s) {
    if (!isBlank(c)) return false;
  }
  return true;
}

// Member names match ignoring case the way Go folds them: ASCII letters, and
// the two non-ASCII characters whose simple case fold is an ASCII letter.
// `name` is lower case.
bool matchesName(std::string_view key, std::string_view name) {
  size_t j = 0;
  while (!key.empty()) {
    if (j >= name.size()) return false;
    auto [cp, len] = utf8::decode(key);
    key.remove_prefix(len);
    char want = name[j++];
    if (cp < 0x80) {
      char c = static_cast<char>(cp);
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != want) return false;
    } else if (!((cp == 0x212A && want == 'k') || (cp == 0x017F && want == 's'))) {
      return false;
    }
  }
  return j == name.size();
}

std::string replaceInvalidUtf8(std::string_view s) {
  if (utf8::valid(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  while (!s.empty()) {
    auto [cp, len] = utf8::decode(s);
    if (cp == utf8::kInvalid) {
      utf8::append(out, utf8::kReplacement);
    } else {
      out.append(s.substr(0, len));
    }
    s.remove_prefix(len);
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape at `s[i]`, or -1.
long escapedUnit(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  long v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    int d = hexValue(s[k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// The parser refuses unpaired UTF-16 surrogate escapes, which clients have
// always been able to send (they decode to U+FFFD). Each is rewritten in
// place to "\ufffd", which has the same length, so error offsets stay true.
// Returns the body unchanged when there is nothing to rewrite.
std::optional<std::string> pairSurrogates(std::string_view body) {
  std::optional<std::string> out;
  for (size_t i = 0; i + 1 < body.size(); ++i) {
    if (body[i] != '\\') continue;
    long unit = escapedUnit(body, i);
    if (unit < 0xD800 || unit > 0xDFFF) {
      ++i;  // skip the escaped character, which may be a backslash
      continue;
    }
    long next = escapedUnit(body, i + 6);
    if (unit < 0xDC00 && next >= 0xDC00 && next <= 0xDFFF) {
      i += 11;  // a proper pair
      continue;
    }
    if (!out) out.emplace(body);
    out->replace(i, 6, "\\ufffd");
    i += 5;
  }
  return out;
}

std::string quoteChar(char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  // Go quotes the byte as the code point of the same value.
  std::string asCodePoint;
  utf8::append(asCodePoint, static_cast<unsigned char>(c));
  std::string q = quote(asCodePoint);
  q.front() = '\'';
  q.back() = '\'';
  return q;
}

// Receives the parser's events. Only members of the top-level object are
// looked at; everything nested below them is skipped without being kept.
class Handler {
 public:
  static constexpr size_t max_object_size = size_t(-1);
  static constexpr size_t max_array_size = size_t(-1);
  static constexpr size_t max_key_size = size_t(-1);
  static constexpr size_t max_string_size = size_t(-1);

  Handler(std::string_view typeName, std::initializer_list<Field> fields)
      : typeName_(typeName), fields_(fields) {
    size_t dot = typeName.rfind('.');
    structName_ = dot == std::string_view::npos ? typeName : typeName.substr(dot + 1);
  }

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }

  bool on_object_begin(bj::error_code&) {
    if (depth() == 0) {
      topIsObject_ = true;
    } else {
      otherValue("object");
    }
    containers_.push_back('o');
    afterKey_ = false;
    return true;
  }
  bool on_object_end(size_t, bj::error_code&) { return endContainer(); }
  bool on_array_begin(bj::error_code&) {
    otherValue("array");
    containers_.push_back('a');
    afterKey_ = false;
    return true;
  }
  bool on_array_end(size_t, bj::error_code&) { return endContainer(); }

  bool on_key_part(bj::string_view s, size_t, bj::error_code&) {
    if (atMembers()) key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, size_t n, bj::error_code& ec) {
    on_key_part(s, n, ec);
    if (atMembers()) {
      current_ = nullptr;
      for (const Field& f : fields_) {
        if (matchesName(key_, f.name)) current_ = &f;
      }
      key_.clear();
    }
    afterKey_ = true;
    return true;
  }

  bool on_string_part(bj::string_view s, size_t, bj::error_code&) {
    if (target<std::string*>()) text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(bj::string_view s, size_t, bj::error_code&) {
    if (auto* dst = target<std::string*>()) {
      // An inline image makes this string most of the body: a string that
      // arrives whole is copied once, not gathered first.
      if (text_.empty()) {
        *dst = replaceInvalidUtf8(std::string_view(s.data(), s.size()));
      } else {
        text_.append(s.data(), s.size());
        *dst = replaceInvalidUtf8(text_);
        text_.clear();
      }
      valueDone();
    } else {
      otherValue("string");
    }
    return true;
  }

  bool on_number_part(bj::string_view s, bj::error_code&) {
    if (target<int64_t*>()) text_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(int64_t v, bj::string_view s, bj::error_code&) {
    if (auto* dst = target<int64_t*>()) {
      *dst = v;
      text_.clear();
      valueDone();
      return true;
    }
    return number(s);
  }
  bool on_uint64(uint64_t, bj::string_view s, bj::error_code&) { return number(s); }
  bool on_double(double, bj::string_view s, bj::error_code&) { return number(s); }

  bool on_bool(bool v, bj::error_code&) {
    if (auto* dst = target<bool*>()) {
      *dst = v;
      valueDone();
    } else {
      otherValue("bool");
    }
    return true;
  }
  bool on_null(bj::error_code&) {
    valueDone();  // null leaves the field, or the whole record, as it was
    return true;
  }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

  const std::optional<std::string>& typeError() const { return typeError_; }
  bool inObject() const { return !containers_.empty() && containers_.back() == 'o'; }
  bool afterKey() const { return afterKey_; }

 private:
  size_t depth() const { return containers_.size(); }
  bool atMembers() const { return depth() == 1 && topIsObject_; }

  // The field the value now being read goes to, if it is of type T.
  template <class T>
  T target() const {
    if (!atMembers() || current_ == nullptr) return nullptr;
    const T* p = std::get_if<T>(&current_->target);
    return p ? *p : nullptr;
  }

  bool endContainer() {
    containers_.pop_back();
    afterKey_ = false;
    return true;
  }

  // An integer field accepts only what fits int64 exactly; anything else
  // numeric is refused with its text, the way Go reports it.
  bool number(bj::string_view s) {
    if (target<int64_t*>()) {
      text_.append(s.data(), s.size());
      mismatch("number " + text_);
      text_.clear();
      valueDone();
      return true;
    }
    otherValue("number");
    return true;
  }

  // A value of JSON kind `kind` arrives where the record or the current field
  // cannot take it (or where nothing is wanted, which is fine).
  void otherValue(std::string_view kind) {
    if (depth() == 0) {
      typeMismatch(
          fmt::format("json: cannot unmarshal {} into Go value of type {}", kind, typeName_));
    } else if (atMembers() && current_ != nullptr) {
      mismatch(std::string(kind));
    }
    valueDone();
  }

  void mismatch(const std::string& value) {
    static constexpr std::string_view kGoType[] = {"string", "bool", "int64"};
    typeMismatch(fmt::format("json: cannot unmarshal {} into Go struct field {}.{} of type {}",
                             value, structName_, current_->name,
                             kGoType[current_->target.index()]));
  }

  // Like Go, decoding goes on after a type mismatch (a syntax error later in
  // the body takes precedence), and the first mismatch is the one reported.
  void typeMismatch(std::string text) {
    if (!typeError_) typeError_ = std::move(text);
  }

  void valueDone() {
    if (atMembers()) current_ = nullptr;
    afterKey_ = false;
  }

  std::string_view typeName_;
  std::string_view structName_;
  std::initializer_list<Field> fields_;
  std::vector<char> containers_;  // 'o' or 'a' for each open container
  bool topIsObject_ = false;
  bool afterKey_ = false;
  const Field* current_ = nullptr;
  std::string key_;
  std::string text_;
  std::optional<std::string> typeError_;
};

// Where the parser stood inside a string literal when it stopped at `end`.
enum class InString { No, Plain, Escape, Unicode };

InString stringStateAt(std::string_view s, size_t end) {
  InString state = InString::No;
  int hexLeft = 0;
  for (size_t i = 0; i < end; ++i) {
    char c = s[i];
    switch (state) {
      case InString::No:
        if (c == '"') state = InString::Plain;
        break;
      case InString::Plain:
        if (c == '"') state = InString::No;
        if (c == '\\') state = InString::Escape;
        break;
      case InString::Escape:
        state = c == 'u' ? InString::Unicode : InString::Plain;
        hexLeft = 4;
        break;
      case InString::Unicode:
        if (--hexLeft == 0) state = InString::Plain;
        break;
    }
  }
  return state;
}

// Go's context for a fault inside a number, or "" when the number before
// `at` is complete (then the fault is about what follows a value).
std::string_view numberContext(std::string_view s, size_t at) {
  size_t start = at;
  while (start > 0 &&
         std::string_view("0123456789+-.eE").find(s[start - 1]) != std::string_view::npos)
    --start;
  std::string_view token = s.substr(start, at - start);
  if (token.empty() || !(token[0] == '-' || (token[0] >= '0' && token[0] <= '9'))) return "";
  char last = token.back();
  if (token == "-") return "in numeric literal";
  if (last == '.') return "after decimal point in numeric literal";
  if (last == 'e' || last == 'E') return "in exponent of numeric literal";
  if ((last == '+' || last == '-') && token.size() >= 2 &&
      (token[token.size() - 2] == 'e' || token[token.size() - 2] == 'E'))
    return "in exponent of numeric literal";
  return "";
}

// Describes a syntax fault at `at` in Go's words. The parser only says
// "syntax error" and where; the context comes from the text before that
// point and from what the handler last saw.
std::string describeSyntaxError(std::string_view s, size_t at, const Handler& h) {
  if (at >= s.size()) return "unexpected EOF";
  auto invalid = [&](char c, std::string_view context) {
    return fmt::format("invalid character {} {}", quoteChar(c), context);
  };
  switch (stringStateAt(s, at)) {
    case InString::Plain:
      return invalid(s[at], "in string literal");
    case InString::Escape:
      return invalid(s[at], "in string escape code");
    case InString::Unicode:
      return invalid(s[at], "in \\u hexadecimal character escape");
    case InString::No:
      break;
  }
  if (std::string_view ctx = numberContext(s, at); !ctx.empty()) return invalid(s[at], ctx);

  size_t p = at;
  while (p > 0 && isBlank(s[p - 1])) --p;
  char prev = p > 0 ? s[p - 1] : '\0';
  bool wantsValue = prev == '\0' || prev == '[' || prev == ':' || (prev == ',' && !h.inObject());
  if (wantsValue) {
    for (std::string_view literal : {"true", "false", "null"}) {
      if (s[at] != literal[0]) continue;
      for (size_t k = 1; k < literal.size() && at + k < s.size(); ++k) {
        if (s[at + k] != literal[k]) {
          return invalid(s[at + k], fmt::format("in literal {} (expecting {})", literal,
                                                quoteChar(literal[k])));
        }
      }
    }
    return invalid(s[at], "looking for beginning of value");
  }
  if (prev == '{' || prev == ',')
    return invalid(s[at], "looking for beginning of object key string");
  if (!h.inObject()) return invalid(s[at], "after array element");
  return invalid(s[at], h.afterKey() ? "after object key" : "after object key:value pair");
}

}  // namespace

Status decodeObject(std::string_view body, std::string_view typeName,
                    std::initializer_list<Field> fields) {
  if (allBlank(body)) return fail("EOF");
  std::optional<std::string> rewritten = pairSurrogates(body);
  std::string_view text = rewritten ? std::string_view(*rewritten) : body;

  bj::parse_options options;
  options.max_depth = kMaxDepth;
  options.allow_invalid_utf8 = true;
  try {
    bj::basic_parser<Handler> parser(options, typeName, fields);
    bj::error_code ec;
    size_t used = parser.write_some(false, text.data(), text.size(), ec);
    if (ec == bj::error::incomplete) return fail("unexpected EOF");
    if (ec == bj::error::too_deep && used < text.size()) {
      return fail(fmt::format("invalid character {} exceeded max depth", quoteChar(text[used])));
    }
    if (ec) {
      if (ec == bj::error::syntax || ec == bj::error::expected_hex_digit) {
        return fail(describeSyntaxError(text, used, parser.handler()));
      }
      return fail(ec.message());
    }
    if (parser.handler().typeError()) return fail(*parser.handler().typeError());
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  return {};
}

}  // namespace corkboard::json
