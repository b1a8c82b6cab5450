#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

// "data:" URIs (RFC 2397, tokens as in RFC 2045), the way members send
// inline images.
namespace corkboard::data_uri {

struct DataURI {
  std::string type = "text";      // media type; "text" when the URI names none
  std::string subtype = "plain";  // "plain" when the URI names none or leaves it empty
  // Parameters in order of appearance, values unquoted or percent-decoded.
  std::vector<std::pair<std::string, std::string>> params;
  bool base64 = false;
  std::string data;  // the decoded bytes
};

// Reads `text` from left to right and stops at the first fault. The error
// texts are shown to members as they are ("missing comma before data",
// "invalid media type", `invalid URL escape "%zz"`, "illegal base64 data at
// input byte N" with N counted from the first byte after the comma, ...).
// The media type is checked only for its beginning ("imagery" passes), and
// letter case is kept, so callers compare the parts themselves.
Result<DataURI> decode(std::string_view text);

}  // namespace corkboard::data_uri
