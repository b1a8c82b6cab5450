/*
 * Stores and checks passwords as Argon2id hashes in the text form
 * "$argon2id$v=19$m=M,t=T,p=P$SALT$KEY", where salt and key are unpadded standard base64.
 * hashPassword draws a random salt, derives the key with deriveKey and formats the text.
 * verifyPassword parses a stored text with parseHash, derives again with the stored costs, salt
 * and key length, and compares the keys in constant time. Scanner reads the version and cost
 * pieces leniently, in the manner of scanf. deriveKey refuses costs and lengths beyond fixed
 * bounds before the library runs.
 */
#include "api/password.h"

#include <argon2.h>
#include <openssl/crypto.h>
#include <sys/random.h>

#include <cctype>
#include <cerrno>
#include <limits>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/core.h>

#include "platform/base64.h"
#include "platform/utf8.h"

namespace corkboard::api {

// parseHash returns ErrIncompatibleVersion only for a well-formed v= number other than the
// expected one; every other malformed text gets ErrInvalidHash.
const Error ErrInvalidHash{"invalid hash format"};
const Error ErrIncompatibleVersion{"incompatible argon2 version"};

namespace {

// Written into each new hash and required in the v= piece of each parsed one.
constexpr int kArgon2Version = 19;

// Reads a hash piece the way a scanf-style "%d" pattern does: literals must
// match exactly, blanks (but not line breaks) before a number are skipped,
// and whatever follows the last number is left unread.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : rest_(text) {}

  bool literal(std::string_view lit) {
    if (!rest_.starts_with(lit)) return false;
    rest_.remove_prefix(lit.size());
    return true;
  }

  // A number without sign that fits in `bits` bits.
  std::optional<uint64_t> unsignedNumber(unsigned bits) {
    if (!skipBlanks()) return std::nullopt;
    std::optional<uint64_t> n = digits();
    // The bound is checked with a shift: with bits 8, 255 passes, while 256 >> 8 is 1 and is
    // refused.
    if (!n || (bits < 64 && *n >> bits != 0)) return std::nullopt;
    return n;
  }

  // A number with an optional "+" or "-" that fits in 64 bits.
  std::optional<int64_t> signedNumber() {
    if (!skipBlanks()) return std::nullopt;
    const bool negative = literal("-");
    if (!negative) literal("+");
    std::optional<uint64_t> n = digits();
    constexpr uint64_t kLimit = uint64_t{1} << 63;
    // A magnitude of 2^63 is allowed only when negative: "-9223372036854775808" is accepted and
    // "+9223372036854775808" is refused.
    if (!n || *n > kLimit || (*n == kLimit && !negative)) return std::nullopt;
    // Handled separately because negating 2^63 held as int64_t would overflow.
    if (*n == kLimit) return std::numeric_limits<int64_t>::min();
    return negative ? -static_cast<int64_t>(*n) : static_cast<int64_t>(*n);
  }

 private:
  static bool isBlank(char32_t c) {
    // Tab through carriage return, space, and the listed Unicode white-space code points, matched
    // on the decoded UTF-8 character.
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
           c == 0x205f || c == 0x3000;
  }

  // False when a line break comes before the number.
  bool skipBlanks() {
    while (!rest_.empty()) {
      // Checked on the raw byte before decoding, so a newline stops the skip instead of being
      // treated as a blank.
      if (rest_.front() == '\n') return false;
      auto [c, size] = utf8::decode(rest_);
      if (!isBlank(c)) break;
      rest_.remove_prefix(size);
    }
    return true;
  }

  // One or more decimal digits; nullopt also when the value passes 64 bits.
  std::optional<uint64_t> digits() {
    size_t count = 0;
    uint64_t n = 0;
    bool overflow = false;
    while (count < rest_.size() && std::isdigit(static_cast<unsigned char>(rest_[count]))) {
      const uint64_t d = static_cast<uint64_t>(rest_[count] - '0');
      // This tests, before multiplying, whether n * 10 + d would pass the uint64 maximum.
      // 18446744073709551615 fits, but one more sets the flag.
      overflow = overflow || n > (std::numeric_limits<uint64_t>::max() - d) / 10;
      n = n * 10 + d;
      ++count;
    }
    // Digits are consumed even on overflow; the caller fails either way.
    rest_.remove_prefix(count);
    if (count == 0 || overflow) return std::nullopt;
    return n;
  }

  std::string_view rest_;
};

// Empty pieces are kept, so the leading '$' of a hash gives an empty pieces[0] and a well-formed
// hash splits into six pieces.
std::vector<std::string_view> splitPieces(std::string_view text) {
  std::vector<std::string_view> pieces;
  for (size_t start = 0;;) {
    const size_t end = text.find('$', start);
    pieces.push_back(text.substr(start, end == text.npos ? text.npos : end - start));
    if (end == text.npos) return pieces;
    start = end + 1;
  }
}

std::string encode(std::string_view bytes) {
  return base64::encode(bytes, base64::Alphabet::Standard, base64::Padding::None);
}

Result<std::string> decode(std::string_view text) {
  return base64::decode(text, base64::Alphabet::Standard, base64::Padding::None);
}

Status fillRandom(std::string& buffer) {
  size_t filled = 0;
  while (filled < buffer.size()) {
    // getrandom may fill fewer bytes than asked, so the loop runs until the whole buffer is
    // filled; EINTR retries.
    const ssize_t n = getrandom(buffer.data() + filled, buffer.size() - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::string reason = std::system_category().message(errno);
      // The first letter is lowercased so the message reads like the other errors, as in
      // "getrandom: ..." followed by a lowercase reason.
      if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(reason[0]));
      return fail("getrandom: " + reason);
    }
    filled += static_cast<size_t>(n);
  }
  return {};
}

// Argon2id v19 with no secret and no associated data. Any refusal by the
// library (t = 0, p = 0, a key or salt too short, too little memory for the
// lanes, an allocation failure) comes back as an error, never an abort.
Result<std::string> deriveKey(std::string_view password, std::string_view salt, uint32_t memory,
                              uint32_t iterations, uint8_t parallelism, size_t keyLength) {
  // Costs read from a stored hash are bounded before the library allocates memory. The product is
  // computed in 64 bits, so two large 32-bit values cannot wrap around to a small one.
  if (memory > kMaxMemoryKiB || uint64_t{memory} * iterations > kMaxMemoryTimesPasses) {
    return fail(
        fmt::format("argon2id: cost m={},t={} exceeds the accepted bound", memory, iterations));
  }
  // Lengths above the 32-bit maximum are refused here with one fixed message.
  constexpr size_t kMaxLength = std::numeric_limits<uint32_t>::max();
  if (password.size() > kMaxLength || salt.size() > kMaxLength || keyLength > kMaxLength) {
    return fail("argon2id: input too long");
  }
  std::string key(keyLength, '\0');
  const int rc =
      argon2id_hash_raw(iterations, memory, parallelism, password.data(), password.size(),
                        salt.data(), salt.size(), key.data(), key.size());
  if (rc != ARGON2_OK) return fail(fmt::format("argon2id: {}", argon2_error_message(rc)));
  return key;
}

}  // namespace

Result<std::string> hashPassword(std::string_view password, const Params& params) {
  // A SaltLength of zero gives an empty salt, which the library refuses as too short, so it comes
  // back as an error.
  std::string salt(params.SaltLength, '\0');
  if (Status st = fillRandom(salt); !st) return fail("generate salt: " + st.error().text);
  Result<std::string> key = deriveKey(password, salt, params.Memory, params.Iterations,
                                      params.Parallelism, params.KeyLength);
  if (!key) return fail(key.error());
  return fmt::format("$argon2id$v={}$m={},t={},p={}${}${}", kArgon2Version, params.Memory,
                     params.Iterations, unsigned{params.Parallelism}, encode(salt), encode(*key));
}

Result<ParsedHash> parseHash(std::string_view encoded) {
  const std::vector<std::string_view> pieces = splitPieces(encoded);
  // Exactly six '$' pieces with the type name second; any extra or missing '$' fails here.
  if (pieces.size() != 6 || pieces[1] != "argon2id") return fail(ErrInvalidHash);

  Scanner version(pieces[2]);
  if (!version.literal("v=")) return fail(ErrInvalidHash);
  // The scan is lenient: "v= 19" and "v=+19" both read as 19, and text after the number, as in
  // "v=19x", is ignored.
  const std::optional<int64_t> v = version.signedNumber();
  if (!v) return fail(ErrInvalidHash);
  if (*v != kArgon2Version) return fail(ErrIncompatibleVersion);

  Scanner costs(pieces[3]);
  std::optional<uint64_t> m, t, p;
  // Parallelism must fit in 8 bits, so "p=256" fails while memory and passes may go up to 2^32 -
  // 1.
  if (!costs.literal("m=") || !(m = costs.unsignedNumber(32)) || !costs.literal(",t=") ||
      !(t = costs.unsignedNumber(32)) || !costs.literal(",p=") || !(p = costs.unsignedNumber(8))) {
    return fail(ErrInvalidHash);
  }

  // Both pieces must be unpadded standard base64; a padded piece or a stray character makes the
  // hash invalid.
  Result<std::string> salt = decode(pieces[4]);
  Result<std::string> key = decode(pieces[5]);
  if (!salt || !key) return fail(ErrInvalidHash);

  ParsedHash parsed;
  parsed.params.Memory = static_cast<uint32_t>(*m);
  parsed.params.Iterations = static_cast<uint32_t>(*t);
  parsed.params.Parallelism = static_cast<uint8_t>(*p);
  // Salt and key lengths come from the decoded bytes, because the text does not store them.
  parsed.params.SaltLength = static_cast<uint32_t>(salt->size());
  parsed.params.KeyLength = static_cast<uint32_t>(key->size());
  parsed.salt = std::move(*salt);
  parsed.key = std::move(*key);
  return parsed;
}

Result<bool> verifyPassword(std::string_view password, std::string_view encoded) {
  Result<ParsedHash> parsed = parseHash(encoded);
  if (!parsed) return fail(parsed.error());
  const Params& params = parsed->params;
  // Deriving with the stored key's length makes the two keys the same size. A wrong password
  // yields false, while a malformed hash or a refused cost yields an error.
  Result<std::string> derived = deriveKey(password, parsed->salt, params.Memory, params.Iterations,
                                          params.Parallelism, parsed->key.size());
  if (!derived) return fail(derived.error());
  // Constant time over the whole key, so timing says nothing about how much
  // of a guess was right.
  return derived->size() == parsed->key.size() &&
         CRYPTO_memcmp(derived->data(), parsed->key.data(), derived->size()) == 0;
}

}  // namespace corkboard::api
