// Decoding of config.toml into the configuration record.

#include <gtest/gtest.h>

#include "config/reader.h"

namespace {

using corkboard::config::configDefinition;
using corkboard::config::decodeConfig;

// Expected HttpPort and JwtKey after decoding one TOML text.
struct Case {
  const char* name;
  const char* toml;
  int64_t port;
  const char* key;
};

// The table and key names match case-insensitively, and dotted keys and inline tables count the
// same as a [general] header. Keys that are missing keep the record's defaults, 8080 and an empty
// key.
TEST(DecodeConfig, EveryFormThatPutsKeysInTableGeneral) {
  const Case cases[] = {
      {"header", "[general]\nhttp_port = 9000\njwt_key = \"k\"\n", 9000, "k"},
      {"capital header", "[General]\nhttp_port = 9001\njwt_key = \"k\"\n", 9001, "k"},
      {"upper-case everything", "[GENERAL]\nHTTP_PORT = 9002\nJWT_KEY = \"k\"\n", 9002, "k"},
      {"mixed-case keys", "[general]\nHttp_Port = 9003\nJwt_Key = \"k\"\n", 9003, "k"},
      {"dotted keys", "general.http_port = 9004\ngeneral.jwt_key = \"k\"\n", 9004, "k"},
      {"inline table", "general = { http_port = 9005, jwt_key = \"k\" }\n", 9005, "k"},
      {"literal string", "[general]\njwt_key = 'a\\b'\n", 8080, "a\\b"},
      {"multi-line basic string", "[general]\njwt_key = \"\"\"\nab\\\n  c\"\"\"\n", 8080, "abc"},
      {"multi-line literal string", "[general]\njwt_key = '''\nx\\y'''\n", 8080, "x\\y"},
      {"port left out keeps its default", "[general]\njwt_key = \"k\"\n", 8080, "k"},
      {"top-level port is not the table's", "http_port = 9000\n[general]\njwt_key = \"k\"\n", 8080,
       "k"},
      {"unknown tables and keys are skipped",
       "[general]\njwt_key = \"k\"\nlisten = \"x\"\n[db]\npath = 1\n[general.sub]\na = 1\n", 8080,
       "k"},
      {"port is not range-checked", "[general]\nhttp_port = -5\n", -5, ""},
  };
  for (const auto& c : cases) {
    // A fresh record per case, so the defaults come from construction and not from an earlier
    // case.
    configDefinition cfg;
    auto st = decodeConfig(c.toml, cfg);
    ASSERT_TRUE(st) << c.name << ": " << st.error().text;
    EXPECT_EQ(cfg.General.HttpPort, c.port) << c.name;
    EXPECT_EQ(cfg.General.JwtKey, c.key) << c.name;
  }
}

// Wrong value types, a general that is not a single table, duplicate keys or tables, and broken
// syntax must all fail.
TEST(DecodeConfig, WrongTypesAndInvalidDocumentsFail) {
  const char* bad[] = {
      "[general]\nhttp_port = \"9000\"\n",
      "[general]\nhttp_port = 9000.0\n",
      "[general]\njwt_key = 12\n",
      "[general]\njwt_key = true\n",
      "general = 5\n",
      "[[general]]\njwt_key = \"k\"\n",
      "[general]\njwt_key = \"a\"\njwt_key = \"b\"\n",
      "[general]\n[general]\n",
      "[general\n",
      "[general]\njwt_key = \"unterminated\n",
  };
  for (const char* toml : bad) {
    configDefinition cfg;
    auto st = decodeConfig(toml, cfg);
    EXPECT_FALSE(st) << toml;
    // error() is read only on failure, so a case that wrongly passes is reported by the check
    // above without crashing the loop.
    if (!st) {
      EXPECT_FALSE(st.error().text.empty());
    }
  }
}

}  // namespace
