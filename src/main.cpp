// corkboard: a members-only message board served over HTTP.
//
// Start-up runs once, in order, on the main thread; every failure ends the
// process, and serving never returns normally.

#include "api/api.h"
#include "config/reader.h"
#include "db/db.h"
#include "platform/log.h"

int main() {
  using namespace corkboard;
  log::setLevel(log::Level::Debug);
  config::ReadConfig();
  db::InitDB();
  api::RunAPI();
  return 1;  // RunAPI ends the process itself; reaching here is a failure
}
