#pragma once

#include <string_view>

#include "platform/error.h"

namespace corkboard::api {

// The rules for a new account, checked in this order, the first failure
// returned: name length (4..32 bytes), name characters, password length
// (4..64 bytes), password characters, and finally that no user of that name
// exists. Characters are tested after Unicode simple lower-casing, so
// upper-case letters pass, and so do U+0130 and U+212A, which lower-case to
// "i" and "k".
Status validateUsernameAndPassword(std::string_view username, std::string_view password);

}  // namespace corkboard::api
