/*
 * Tests the Argon2id password helpers. hashPassword makes an encoded string, parseHash splits one
 * into costs, salt and key, and verifyPassword judges a password against a stored string. Hashes
 * made by the reference argon2 command-line tool must verify here, and hashes made here are
 * checked against that tool when it is installed. The parser cases pin down which encoded forms
 * are accepted and which error each refusal gives. Stored or requested costs outside the accepted
 * range must fail with an error instead of running a derivation.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "api/password.h"
#include "platform/base64.h"

namespace {

using corkboard::api::ErrIncompatibleVersion;
using corkboard::api::ErrInvalidHash;
using corkboard::api::hashPassword;
using corkboard::api::Params;
using corkboard::api::parseHash;
using corkboard::api::passwordParams;
using corkboard::api::verifyPassword;

// Made with the Debian `argon2` tool (the reference implementation), e.g.
//   echo -n 'correct horse battery staple' | argon2 0123456789abcdef -id -t 3 -m 16 -p 4 -l 32 -e
constexpr std::string_view kDefaultCosts =
    "$argon2id$v=19$m=65536,t=3,p=4$MDEyMzQ1Njc4OWFiY2RlZg$"
    "77UfmnZYT23WpPeUKhovauWm5OxRQv9nTf1dJ+tF5EY";
constexpr std::string_view kOtherCostsShortKey =  // "hunter22", -t 2 -m 15 -p 1 -l 16
    "$argon2id$v=19$m=32768,t=2,p=1$c2FsdHNhbHRzYWx0c2FsdA$LSb2AlLDBnvlbyIwSskldw";
constexpr std::string_view kUtf8Password =  // "pässwörd", -t 1 -m 12 -p 2 -l 24
    "$argon2id$v=19$m=4096,t=1,p=2$TmFDbC1OYUNsLU5hQ2wh$0WuCysaqVlE6s0aSZRZsE5iyqB8uYolm";

// Standard alphabet without padding, the form the encoded hash uses for salt and key; the padded
// cases below add "=" by hand to show it is refused.
std::string b64(std::string_view bytes) {
  namespace b = corkboard::base64;
  return b::encode(bytes, b::Alphabet::Standard, b::Padding::None);
}

TEST(Password, HashHasTheStoredLayout) {
  const std::string hash = hashPassword("hunter22", passwordParams).value();
  // 97 = 31 characters of prefix through the fourth "$", 22 of unpadded base64 for the 16-byte
  // salt, one "$", and 43 for the 32-byte key.
  EXPECT_EQ(hash.size(), 97u);
  EXPECT_TRUE(hash.starts_with("$argon2id$v=19$m=65536,t=3,p=4$")) << hash;
  const auto parsed = parseHash(hash).value();
  EXPECT_EQ(parsed.salt.size(), 16u);
  EXPECT_EQ(parsed.key.size(), 32u);
  // The parsed costs must equal the m, t and p figures of the prefix, and the lengths must equal
  // the decoded salt and key sizes.
  EXPECT_EQ(parsed.params.Memory, 65536u);
  EXPECT_EQ(parsed.params.Iterations, 3u);
  EXPECT_EQ(parsed.params.Parallelism, 4);
  EXPECT_EQ(parsed.params.SaltLength, 16u);
  EXPECT_EQ(parsed.params.KeyLength, 32u);
}

TEST(Password, SamePasswordTwiceGivesTwoHashesThatBothVerify) {
  const std::string a = hashPassword("same password", passwordParams).value();
  const std::string b = hashPassword("same password", passwordParams).value();
  // Different strings for one password under equal costs mean a fresh salt per hash; both still
  // verify because the salt travels inside the string.
  EXPECT_NE(a, b);
  EXPECT_TRUE(verifyPassword("same password", a).value());
  EXPECT_TRUE(verifyPassword("same password", b).value());
}

TEST(Password, VerifiesHashesMadeByTheReferenceTool) {
  EXPECT_TRUE(verifyPassword("correct horse battery staple", kDefaultCosts).value());
  EXPECT_TRUE(verifyPassword("hunter22", kOtherCostsShortKey).value());
  EXPECT_TRUE(verifyPassword("p\xc3\xa4ssw\xc3\xb6rd", kUtf8Password).value());

  // Near misses are a plain "no", not an error.
  for (const char* wrong : {"hunter23", "Hunter22", "hunter22 ", " hunter22", "hunter2", ""}) {
    auto got = verifyPassword(wrong, kOtherCostsShortKey);
    // has_value is asserted before the dereference, so an error result stops the loop instead of
    // reading an absent value.
    ASSERT_TRUE(got.has_value()) << wrong;
    EXPECT_FALSE(*got) << wrong;
  }
  // The bytes count, not the characters: no normalisation (NFD "ä").
  EXPECT_FALSE(verifyPassword("pa\xcc\x88ssw\xc3\xb6rd", kUtf8Password).value());
}

TEST(Password, OtherCostsAndKeyLengthsRoundTrip) {
  // The prefix check below confirms that the first three fields land as m, t and p; salt and key
  // are both 16 bytes.
  const Params small{32768, 2, 1, 16, 16};
  const std::string hash = hashPassword("secret", small).value();
  EXPECT_TRUE(hash.starts_with("$argon2id$v=19$m=32768,t=2,p=1$")) << hash;
  EXPECT_EQ(parseHash(hash).value().key.size(), 16u);
  EXPECT_TRUE(verifyPassword("secret", hash).value());
  // A single changed letter case must not match under these smaller costs either.
  EXPECT_FALSE(verifyPassword("secreT", hash).value());
}

// Runs the reference `argon2` tool with argv passed directly (the salt is raw
// bytes) and the password on standard input; the raw key in hex, or nullopt
// when the tool is not installed.
std::optional<std::string> referenceKeyHex(const std::string& password, const std::string& salt,
                                           const Params& p) {
  // The same check as the test's skip, so the function also stands alone and gives nullopt without
  // the tool.
  if (access("/usr/bin/argon2", X_OK) != 0) return std::nullopt;
  // in carries the password to the child's standard input; out carries the tool's output back.
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) return std::nullopt;
  // The salt goes in as a raw argument, not base64, which is why the caller avoids salts holding a
  // NUL; -t, -k, -p and -l take the costs from p, and -r asks for the raw key as hex.
  const std::vector<std::string> args = {"argon2",
                                         salt,
                                         "-id",
                                         "-t",
                                         std::to_string(p.Iterations),
                                         "-k",
                                         std::to_string(p.Memory),
                                         "-p",
                                         std::to_string(p.Parallelism),
                                         "-l",
                                         std::to_string(p.KeyLength),
                                         "-r"};
  const pid_t pid = fork();
  // In the child the pipe ends are moved onto standard input and output and the parent's ends are
  // closed, so the tool sees end of input once the parent closes its write end.
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    close(in[1]);
    close(out[0]);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv("/usr/bin/argon2", argv.data());
    // Reached only when execv fails; _exit leaves the forked copy of the test process without
    // running its exit handlers.
    _exit(127);
  }
  // The parent closes the child's ends; keeping out[1] open here would make the read loop below
  // wait forever.
  close(in[0]);
  close(out[1]);
  EXPECT_EQ(write(in[1], password.data(), password.size()), static_cast<ssize_t>(password.size()));
  // Closing the write end tells the tool the password is complete, so it can derive and finish.
  close(in[1]);
  std::string text;
  char buf[256];
  // Reads until end of file, which comes once the child has exited or closed its output.
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, n);
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A failed run or a nonzero exit fails the test with whatever the tool printed as the message.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Two lower-case hex digits per byte, for example bytes 0x0a and 0xff give "0aff".
std::string hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

TEST(Password, OurHashesVerifyWithTheReferenceTool) {
  if (access("/usr/bin/argon2", X_OK) != 0) GTEST_SKIP() << "the argon2 tool is not installed";
  const std::string password = "correct horse battery staple";
  // Both the default costs and a smaller set are checked, so a cost ignored on either side would
  // show as different keys.
  for (const Params& p : {passwordParams, Params{32768, 2, 1, 16, 16}}) {
    // The tool takes the salt as an argument, which cannot hold a NUL byte.
    corkboard::api::ParsedHash parsed;
    // Hashing again draws a new salt, so the loop ends as soon as a salt without a zero byte comes
    // up.
    do {
      parsed = parseHash(hashPassword(password, p).value()).value();
    } while (parsed.salt.find('\0') != std::string::npos);
    EXPECT_EQ(referenceKeyHex(password, parsed.salt, p), hex(parsed.key));
  }
}

TEST(Password, ParsesTheEncodedFormStrictly) {
  // A fixed 16-byte salt and a key of 32 'k' bytes, so each case differs from the well-formed
  // string only in the piece it names.
  const std::string salt = b64("0123456789abcdef");
  const std::string key = b64(std::string(32, 'k'));
  // Fills the version and cost pieces as given, around the fixed salt and key.
  auto with = [&](std::string_view version, std::string_view costs) {
    return fmt::format("$argon2id${}${}${}${}", version, costs, salt, key);
  };
  const std::string defaults = "m=65536,t=3,p=4";
  struct Case {
    std::string why, encoded;
    std::optional<corkboard::Error> error;  // nullopt: accepted
  };
  // The accepted cases record how lenient number reading is: after "v=" a plus sign, blanks, a
  // no-break space and a trailing tail are passed over, while a line break, a sign on m, an
  // over-wide value or a blank inside a literal is refused.
  const Case cases[] = {
      {"well formed", with("v=19", defaults), std::nullopt},
      {"text before the first $ is ignored", "x" + with("v=19", defaults), std::nullopt},
      {"no $ at all (the administrator marker)", "!", ErrInvalidHash},
      {"empty", "", ErrInvalidHash},
      {"seven pieces", with("v=19", defaults) + "$", ErrInvalidHash},
      {"another variant", fmt::format("$argon2i$v=19${}${}${}", defaults, salt, key),
       ErrInvalidHash},
      {"variant in capitals", fmt::format("$ARGON2ID$v=19${}${}${}", defaults, salt, key),
       ErrInvalidHash},
      // Version piece.
      {"older version", with("v=18", defaults), ErrIncompatibleVersion},
      {"negative version", with("v=-19", defaults), ErrIncompatibleVersion},
      {"version not a number", with("v=x", defaults), ErrInvalidHash},
      {"version missing", with("v=", defaults), ErrInvalidHash},
      {"version letter in capitals", with("V=19", defaults), ErrInvalidHash},
      {"version over 64 bits", with("v=99999999999999999999", defaults), ErrInvalidHash},
      {"version with sign, blanks and a tail", with("v= \t+19;x", defaults), std::nullopt},
      {"version after a line break", with("v=\n19", defaults), ErrInvalidHash},
      {"version after CR LF", with("v=\r\n19", defaults), ErrInvalidHash},
      {"version after a no-break space", with("v=\u00a019", defaults), std::nullopt},
      // Cost piece.
      {"p over 8 bits", with("v=19", "m=65536,t=3,p=256"), ErrInvalidHash},
      {"p at 255", with("v=19", "m=65536,t=3,p=255"), std::nullopt},
      {"m over 32 bits", with("v=19", "m=4294967296,t=3,p=4"), ErrInvalidHash},
      {"m at the 32-bit limit", with("v=19", "m=4294967295,t=3,p=4"), std::nullopt},
      {"negative m", with("v=19", "m=-1,t=3,p=4"), ErrInvalidHash},
      {"signed m", with("v=19", "m=+1,t=3,p=4"), ErrInvalidHash},
      {"p missing", with("v=19", "m=65536,t=3"), ErrInvalidHash},
      {"tail after p ignored", with("v=19", "m=65536,t=3,p=4,extra"), std::nullopt},
      {"blank before a number", with("v=19", "m= 65536,t=\t3,p=4"), std::nullopt},
      {"blank inside a literal", with("v=19", "m=65536, t=3,p=4"), ErrInvalidHash},
      {"line break before a number", with("v=19", "m=65536,t=\n3,p=4"), ErrInvalidHash},
      {"order changed", with("v=19", "t=3,m=65536,p=4"), ErrInvalidHash},
      // Salt and key pieces.
      {"padded salt", fmt::format("$argon2id$v=19${}${}=${}", defaults, b64("12345678901234"), key),
       ErrInvalidHash},
      {"padded key", fmt::format("$argon2id$v=19${}${}${}==", defaults, salt, b64("k")),
       ErrInvalidHash},
      {"URL-safe letter in the key", with("v=19", defaults) + "-", ErrInvalidHash},
      {"line breaks inside the salt are skipped",
       fmt::format("$argon2id$v=19${}${}\r\n{}${}", defaults, salt.substr(0, 8), salt.substr(8),
                   key),
       std::nullopt},
  };
  // An accepted string where an error was expected is turned into an error named "accepted", so
  // the mismatch shows in a single comparison.
  for (const Case& c : cases) {
    auto got = parseHash(c.encoded);
    if (c.error) {
      EXPECT_EQ(got.has_value() ? corkboard::Error{"accepted"} : got.error(), *c.error) << c.why;
    } else {
      // The message with got.error() is only evaluated when the expectation fails, that is when
      // got holds an error.
      EXPECT_TRUE(got.has_value()) << c.why << ": " << got.error().text;
    }
  }

  // Values at their limits, m at 2^32-1 and p at 255, parse into the fields unchanged, and the
  // salt and key decode back to their original bytes.
  const auto parsed = parseHash(with("v=19", "m=4294967295,t=7,p=255")).value();
  EXPECT_EQ(parsed.params.Memory, 4294967295u);
  EXPECT_EQ(parsed.params.Iterations, 7u);
  EXPECT_EQ(parsed.params.Parallelism, 255);
  EXPECT_EQ(parsed.salt, "0123456789abcdef");
  EXPECT_EQ(parsed.key, std::string(32, 'k'));

  // verifyPassword hands the parse error up unchanged.
  EXPECT_EQ(verifyPassword("x", "!").error(), ErrInvalidHash);
  EXPECT_EQ(verifyPassword("x", with("v=18", defaults)).error(), ErrIncompatibleVersion);
}

// Stored strings that parse but ask for costs no derivation should run: each
// is a failure (an error or no match), quickly, without taking the process
// down.
TEST(Password, AbsurdStoredCostsFailSafely) {
  const std::string salt = b64("0123456789abcdef");
  const std::string key = b64(std::string(32, 'k'));
  auto stored = [&](std::string_view costs, std::string_view s, std::string_view k) {
    return fmt::format("$argon2id$v=19${}${}${}", costs, s, k);
  };
  struct Case {
    std::string encoded;
    bool overBound;  // refused by our cost bound before any allocation
  };
  // The first eight rows break limits of Argon2 itself (passes, lanes, key and salt length,
  // memory); the last four exceed the cost bound, found by the words of its error text. m=64 with
  // 255 lanes is far under the 2040 KiB that 8 KiB per lane would need.
  const Case cases[] = {
      {stored("m=65536,t=0,p=4", salt, key), false},          // no passes
      {stored("m=65536,t=3,p=0", salt, key), false},          // no lanes
      {stored("m=65536,t=3,p=4", salt, ""), false},           // empty key
      {stored("m=65536,t=3,p=4", salt, b64("abc")), false},   // key under 4 bytes
      {stored("m=65536,t=3,p=4", "", key), false},            // empty salt
      {stored("m=65536,t=3,p=4", b64("1234"), key), false},   // salt under 8 bytes
      {stored("m=7,t=3,p=1", salt, key), false},              // under Argon2's minimum
      {stored("m=64,t=3,p=255", salt, key), false},           // under 8 KiB per lane
      {stored("m=4294967295,t=3,p=4", salt, key), true},      // 4 TiB
      {stored("m=2097152,t=1,p=4", salt, key), true},         // 2 GiB
      {stored("m=65536,t=4294967295,p=4", salt, key), true},  // endless passes
      {stored("m=65536,t=65,p=4", salt, key), true},          // just over the work bound
  };
  for (const Case& c : cases) {
    auto got = verifyPassword("password", c.encoded);
    // A value here means a derivation ran and answered; the message prints that answer.
    ASSERT_FALSE(got.has_value()) << c.encoded << " gave match " << *got;
    EXPECT_EQ(got.error().text.find("exceeds the accepted bound") != std::string::npos, c.overBound)
        << c.encoded << ": " << got.error().text;
  }
  // The same limits hold for new hashes.
  EXPECT_FALSE(hashPassword("password", Params{65536, 0, 4, 16, 32}).has_value());
  EXPECT_FALSE(hashPassword("password", Params{65536, 3, 4, 0, 32}).has_value());
  EXPECT_FALSE(hashPassword("password", Params{4294967295u, 3, 4, 16, 32}).has_value());
}

}  // namespace
