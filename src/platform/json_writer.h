#pragma once

// Compact JSON output whose escaping is fixed: clients and tests compare
// answers byte for byte, so no general-purpose serializer decides it.
//
// Records plug in by providing, in their own namespace,
//   void writeJson(corkboard::json::JsonWriter&, const Record&);
// which is found by argument-dependent lookup. json::write handles the
// scalar types, std::vector (an array, "[]" when empty) and std::optional
// (null when empty) and calls writeJson for everything else.

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace corkboard::json {

// Appends `text` as a JSON string literal (quotes included): <, > and & as
// \u003c \u003e \u0026, U+2028 and U+2029 escaped, each byte of invalid
// UTF-8 as \ufffd, \" \\ \n \r \t, and every other control character as
// \u00XX (so \b and \f become \u0008 and \u000c).
void appendQuoted(std::string& out, std::string_view text);

// Builds one JSON text. Separators between members and elements are written
// automatically; the caller only has to nest begin/end calls correctly and
// give every object member a key first.
class JsonWriter {
 public:
  void beginObject() { open('{'); }
  void endObject() { close('}'); }
  void beginArray() { open('['); }
  void endArray() { close(']'); }
  void key(std::string_view name);

  void value(std::string_view text);
  void value(const char* text) { value(std::string_view(text)); }
  void value(bool flag);
  template <std::integral T>
  requires(!std::same_as<T, bool>) void value(T number) {
    if constexpr (std::is_signed_v<T>) {
      signedNumber(number);
    } else {
      unsignedNumber(number);
    }
  }
  void null();

  // A member with its value: key(name) followed by json::write(value).
  template <class T>
  void field(std::string_view name, const T& v);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void signedNumber(int64_t number);
  void unsignedNumber(uint64_t number);
  void beforeValue();
  void open(char bracket);
  void close(char bracket);

  std::string out_;
  // One flag per open object or array: whether it holds an element yet.
  std::vector<bool> nonEmpty_;
  bool afterKey_ = false;
};

template <class T>
void write(JsonWriter& w, const T& v);

template <class T>
void write(JsonWriter& w, const std::vector<T>& items) {
  w.beginArray();
  for (const auto& item : items) write(w, item);
  w.endArray();
}

template <class T>
void write(JsonWriter& w, const std::optional<T>& v) {
  if (v) {
    write(w, *v);
  } else {
    w.null();
  }
}

template <class T>
void write(JsonWriter& w, const T& v) {
  if constexpr (std::is_integral_v<T>) {
    w.value(v);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    w.value(std::string_view(v));
  } else {
    writeJson(w, v);  // a record: its own writer, found by ADL
  }
}

template <class T>
void JsonWriter::field(std::string_view name, const T& v) {
  key(name);
  write(*this, v);
}

// The whole JSON text of `v`.
template <class T>
std::string encode(const T& v) {
  JsonWriter w;
  write(w, v);
  return w.take();
}

}  // namespace corkboard::json
