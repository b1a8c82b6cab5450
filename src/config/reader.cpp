/*
 * Loads the start-up configuration from config.toml, and any failure to read or decode it ends the
 * process. ReadConfig reads the whole file, and decodeConfig parses it as TOML and fills the
 * general table's two fields into appConfig. A key matches its field exactly or ignoring letter
 * case, unknown keys and tables are skipped, and a key absent from the file leaves its default.
 * Error texts carry the TOML line, and for a type mismatch also the dotted key and both type
 * names.
 */
#include "config/reader.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fmt/core.h>
#include <toml++/toml.h>

#include "platform/ascii.h"
#include "platform/fs.h"
#include "platform/log.h"

namespace corkboard::config {

configDefinition appConfig;

namespace {

// A name from the file names a field when it equals the field's TOML name,
// or failing that, when both agree ignoring letter case.
bool names(std::string_view from_file, std::string_view field) {
  // Exact equality is tried first, and the lower-cased comparison lets "HTTP_PORT" or "General"
  // match as well.
  return from_file == field || ascii::lower(from_file) == ascii::lower(field);
}

const char* typeName(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::table:
      return "table";
    case toml::node_type::array:
      return "array";
    case toml::node_type::string:
      return "string";
    case toml::node_type::integer:
      return "integer";
    case toml::node_type::floating_point:
      return "float";
    case toml::node_type::boolean:
      return "boolean";
    case toml::node_type::date:
      return "local date";
    case toml::node_type::time:
      return "local time";
    case toml::node_type::date_time:
      return "datetime";
    default:
      return "unknown";
  }
}

std::string typeError(const toml::node& n, std::string_view key, std::string_view want) {
  const auto& at = n.source().begin;
  return fmt::format(
      "toml: line {} (last key \"{}\"): incompatible types: TOML value has type {}; destination "
      "has type {}",
      at.line, key, typeName(n), want);
}

Status decodeGeneral(const toml::node& node, std::string_view key, general& into) {
  const toml::table* table = node.as_table();
  if (table == nullptr) return fail(typeError(node, key, "struct"));
  for (const auto& [k, value] : *table) {
    std::string full = fmt::format("{}.{}", key, k.str());
    if (names(k.str(), "http_port")) {
      // value_exact gives a value only when the node holds an integer exactly, so a float such as
      // 8080.0 is refused just like a string.
      auto v = value.value_exact<int64_t>();
      if (!value.is_integer() || !v) return fail(typeError(value, full, "integer"));
      into.HttpPort = *v;
    } else if (names(k.str(), "jwt_key")) {
      if (!value.is_string()) return fail(typeError(value, full, "string"));
      into.JwtKey = value.as_string()->get();
    }
  }
  return {};
}

}  // namespace

Status decodeConfig(std::string_view document, configDefinition& into) {
  toml::table root;
  try {
    root = toml::parse(document, std::string_view{"config.toml"});
  } catch (const toml::parse_error& e) {
    const auto& at = e.source().begin;
    return fail(fmt::format("toml: line {} column {}: {}", at.line, at.column, e.description()));
  }
  for (const auto& [k, value] : root) {
    if (!names(k.str(), "General")) continue;
    // TOML keys differ by case, so both "general" and "General" may appear, and each is decoded.
    // One decoded later overwrites the fields it sets.
    if (auto st = decodeGeneral(value, k.str(), into.General); !st) return st;
  }
  return {};
}

namespace {

[[noreturn]] void configFailure(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  std::exit(2);
}

}  // namespace

void ReadConfig() {
  const char* path = "config.toml";
  std::FILE* f = std::fopen(path, "rb");
  if (f == nullptr) configFailure(fmt::format("open {}: {}", path, fs::reason(errno)));
  std::string data;
  char buf[8192];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
  // errno is captured before fclose, which may change it, so the reported cause belongs to the
  // failed read.
  bool read_failed = std::ferror(f) != 0;
  int read_errno = errno;
  std::fclose(f);
  if (read_failed) configFailure(fmt::format("read {}: {}", path, fs::reason(read_errno)));

  if (auto st = decodeConfig(data, appConfig); !st) configFailure(st.error().text);

  // Checked after decoding because an absent key and an explicit empty string both leave JwtKey
  // empty.
  if (appConfig.General.JwtKey.empty()) {
    log::fatal("jwt_key is missing or empty in config.toml; set it in table [general]");
  }
}

}  // namespace corkboard::config
