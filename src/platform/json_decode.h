#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

#include "platform/error.h"

// Decoding of JSON request bodies into small flat records. Clients of this
// kind of board were written against Go's encoding/json Decoder, so its
// observable behaviour is kept, error texts included:
//  - only the first JSON value of the body is read; what follows is ignored;
//  - an empty (or all blank) body fails with "EOF", a body that ends inside
//    the value with "unexpected EOF", other faults with a description such as
//    "invalid character 'x' looking for beginning of value";
//  - member names match field names ignoring letter case (ASCII, plus
//    U+212A KELVIN SIGN for k and U+017F LONG S for s); the last occurrence
//    of a member wins; unknown members are skipped, however deeply nested
//    (up to 10000 levels);
//  - null leaves a field as it was; a top-level null leaves the whole record;
//  - a member of the wrong type fails, e.g. "json: cannot unmarshal number
//    into Go struct field Post.content of type string"; integers must be
//    written without fraction or exponent and fit in 64 bits;
//  - invalid UTF-8 in strings becomes U+FFFD, one per bad byte; so does an
//    unpaired surrogate escape.
namespace corkboard::json {

// One member of a record: its JSON name (lower case) and where the value
// goes. The target must outlive the decodeObject call.
struct Field {
  std::string_view name;
  std::variant<std::string*, bool*, int64_t*> target;
};

// Decodes the first JSON value of `body` into the fields. `typeName` is the
// record's qualified name as it appears in type errors, e.g. "db.Post"; the
// part after the last '.' names the struct in field errors ("Post.content").
// On error the fields may have been partly assigned.
Status decodeObject(std::string_view body, std::string_view typeName,
                    std::initializer_list<Field> fields);

}  // namespace corkboard::json
