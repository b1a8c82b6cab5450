#pragma once

namespace corkboard::db {

// The password field of the administrator account: a plain word that is no
// encoded hash (it holds no "$"), so no password ever verifies against it.
inline constexpr const char* kAdminPasswordMarker = "disabled";

// Makes sure an account named "admin" exists. On the first start it creates
// the account and its private seed post, moving ./flag.png into the upload
// tree. Every failure is a fatal log entry; nothing is undone.
void createAdminAccount();

}  // namespace corkboard::db
