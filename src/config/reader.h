#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace corkboard::config {

struct general {
  int64_t HttpPort = 8080;  // "http_port"
  std::string JwtKey;       // "jwt_key"; required
};

struct configDefinition {
  general General;  // table "general"
};

// Written once during start-up, read-only afterwards.
extern configDefinition appConfig;

// Reads ./config.toml into appConfig. On an open, read or decode failure it
// writes the error's text on standard error and exits with status 2; on a
// missing or empty jwt_key it logs a fatal entry (status 1).
void ReadConfig();

// Decodes a TOML document into `into`, touching only the fields whose keys it
// finds. Fails with a text naming the fault.
Status decodeConfig(std::string_view document, configDefinition& into);

}  // namespace corkboard::config
