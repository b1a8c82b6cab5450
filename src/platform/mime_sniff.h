#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corkboard::http {

// How many leading bytes of a resource the sniffer looks at.
inline constexpr size_t kSniffLength = 512;

// The content type of bytes whose type nothing else declares, judged as
// browsers judge it (the WHATWG rules for a resource of unknown type, with
// scriptable types allowed): markup, PDF and PostScript, byte-order marks,
// images, audio and video, fonts, archives, and finally text or binary.
// Only the first kSniffLength bytes of `data` matter. Text types carry a
// charset ("text/html; charset=utf-8"); anything unrecognised that holds a
// binary byte is "application/octet-stream".
std::string sniffContentType(std::string_view data);

}  // namespace corkboard::http
