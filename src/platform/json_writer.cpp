/*
 * Serialises JSON into a growing string. appendQuoted escapes text byte by byte. JsonWriter keeps
 * a stack of per-container flags plus a pending-key flag, so that beforeValue can decide where
 * commas go before each key, scalar or nested open. Callers make begin, key, value and end calls
 * in document order, and nothing checks the nesting.
 */
#include "platform/json_writer.h"

#include <fmt/core.h>

#include "platform/utf8.h"

namespace corkboard::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  out.push_back(kHex[(code >> 12) & 15]);
  out.push_back(kHex[(code >> 8) & 15]);
  out.push_back(kHex[(code >> 4) & 15]);
  out.push_back(kHex[code & 15]);
}

// Bytes that need no escape and start no multi-byte character.
bool plainAscii(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

}  // namespace

void appendQuoted(std::string& out, std::string_view text) {
  out.push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    // Copy runs of ordinary bytes in one go; most texts are nothing else.
    size_t run = i;
    while (run < text.size() && plainAscii(static_cast<unsigned char>(text[run]))) ++run;
    out.append(text.data() + i, run - i);
    i = run;
    if (i == text.size()) break;

    // Reached only at a byte plainAscii refused: an ASCII byte needing an escape, or the first
    // byte of a multi-byte sequence.
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          appendUnicodeEscape(out, c);  // controls and < > &
      }
      ++i;
      continue;
    }
    auto [cp, len] = utf8::decode(text.substr(i));
    if (cp == utf8::kInvalid) {
      appendUnicodeEscape(out, 0xfffd);
      i += 1;
    } else if (cp == 0x2028 || cp == 0x2029) {
      // Valid JSON, but they end lines in JavaScript source.
      appendUnicodeEscape(out, cp);
      i += len;
    } else {
      out.append(text.data() + i, len);
      i += len;
    }
  }
  out.push_back('"');
}

// A value right after key() takes no comma. Otherwise the first item in a container only sets its
// flag, and each later one gets a comma first. For beginObject, key("a"), value(1), key("b"), the
// output is {"a":1,"b":. With no container open no separator is written at all.
void JsonWriter::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!nonEmpty_.empty()) {
    if (nonEmpty_.back()) out_.push_back(',');
    nonEmpty_.back() = true;
  }
}

void JsonWriter::open(char bracket) {
  beforeValue();
  out_.push_back(bracket);
  nonEmpty_.push_back(false);
}

// Closing does not go through beforeValue, because the container was already counted in its parent
// when it was opened.
void JsonWriter::close(char bracket) {
  out_.push_back(bracket);
  if (!nonEmpty_.empty()) nonEmpty_.pop_back();
}

void JsonWriter::key(std::string_view name) {
  beforeValue();
  appendQuoted(out_, name);
  out_.push_back(':');
  afterKey_ = true;
}

void JsonWriter::value(std::string_view text) {
  beforeValue();
  appendQuoted(out_, text);
}

void JsonWriter::signedNumber(int64_t number) {
  beforeValue();
  fmt::format_to(std::back_inserter(out_), "{}", number);
}

void JsonWriter::unsignedNumber(uint64_t number) {
  beforeValue();
  fmt::format_to(std::back_inserter(out_), "{}", number);
}

void JsonWriter::value(bool flag) {
  beforeValue();
  out_ += flag ? "true" : "false";
}

void JsonWriter::null() {
  beforeValue();
  out_ += "null";
}

}  // namespace corkboard::json
