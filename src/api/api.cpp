#include "api/api.h"

#include "platform/log.h"

namespace corkboard::api {

std::string jwtKey;

void RunAPI() { log::fatal("the HTTP server is not built yet"); }

}  // namespace corkboard::api
