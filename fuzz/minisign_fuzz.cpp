// Minisign data as an update brings it: the manifest's signature member (base64 of a signature file) and
// the configured public key (base64 of a key file), verified against one fixed archive and one fixed key
// with verify_update; strict base64 and its UTF-8 check on their own; and the signed-version check.
//
// The first byte picks what the rest is:
//   0  base64 text for decode_base64 and decode_base64_text
//   1  a signature file's text, base64-encoded here, verified with the fixed key
//   2  a public-key file's text, base64-encoded here, verifying the fixed signature
//   3  the manifest's signature member as it is, verified with the fixed key
//   4  a trusted comment, a line feed, and an announced version, for check_signed_version
// Bit 3 of the first byte hands verify_update the archive's BLAKE2b-512 instead of leaving it to hash.
//
// The key pair was made with minisign for this target alone; its secret half was thrown away after
// signing the archive below twice (the hashed and the legacy form; the seeds hold both).

#include <sodium.h>

#include <array>
#include <optional>
#include <string>

#include "common/crypto.h"
#include "config/semver.h"
#include "fuzz_support.h"
#include "updater/fetch/minisign.h"

#include <nlohmann/json.hpp>

using namespace korvanta;
using namespace korvanta::updater;

namespace {

constexpr std::string_view kArchive = "an update archive, signed for the fuzz target\n";
constexpr std::string_view kPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNzI0ODJERTFGRkEyQ0ExQQpSV1FheXFMLzRTMUljZ3BEamoxR1cw"
    "WTVxd3VDcDFtblV2QjJjNE5UWTcrNHBHMmhkWEo2dWNWaAo=";
constexpr std::string_view kTrustedComment = "timestamp:1700000000\tfile:Korvanta-0.3.0.app.tar.gz\tversion:0.3.0";
// The second line of each signature file: the only signatures of kArchive the key ever made.
constexpr std::string_view kHashedSignature =
    "RUQayqL/4S1IcoFenpZ9Jz1FV9YwQs3fQKQPajGmU32rMcX+1IbFrJmw/oquQiWhV2WgTyXh3Apgu5JwrdmpMWv5/ZY22StmVQs=";
constexpr std::string_view kLegacySignature =
    "RWQayqL/4S1IcmNrXioOeo0a+y/jCK/ZBLXAbkXyrpvFly07QZc3DVvMk2TbjHAJDesUOdUcxfGqzWkKDtCfNyOgUY3AARJ7MQY=";
constexpr std::string_view kHashedGlobal =
    "LwIKbkFraKaFs66Pp2O2oJWqN7mLSxQssWrNZrQ7WYMFdjEsg6QM6T5ddEi52ghv7i1wJQbRiU/jwKz0ccxmDQ==";

std::string encode(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
  return out;
}

// A forgiving decoder of our own: every alphabet symbol counts, anything else (padding too) is skipped.
std::string lenient_decode(std::string_view text) {
  std::string out;
  unsigned bits = 0, count = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else continue;
    bits = (bits << 6) | static_cast<unsigned>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return out;
}

// Well-formed UTF-8 as the JSON reader judges it: an implementation that is not ours.
bool utf8_by_json_reader(std::string_view bytes) {
  static const char hex[] = "0123456789abcdef";
  std::string literal = "\"";
  for (unsigned char c : bytes) {
    if (c < 0x20) {
      literal += "\\u00";
      literal += hex[c >> 4];
      literal += hex[c & 15];
    } else if (c == '"' || c == '\\') {
      literal += '\\';
      literal += static_cast<char>(c);
    } else {
      literal += static_cast<char>(c);
    }
  }
  literal += '"';
  return !nlohmann::json::parse(literal, nullptr, false).is_discarded();
}

std::optional<Blake2bDigest> digest_if(bool given) {
  if (!given) return std::nullopt;
  return blake2b512(kArchive);
}

// A signature text that verified must be one the key made, over this trusted comment.
void check_genuine(std::string_view signature_text) {
  auto parsed = parse_signature(signature_text);
  FUZZ_CHECK(parsed.ok());
  FUZZ_CHECK(parsed->trusted_comment == kTrustedComment);
  const std::string line = encode(std::string(reinterpret_cast<const char*>(parsed->algorithm.data()), 2) +
                                  std::string(reinterpret_cast<const char*>(parsed->key_id.data()), 8) +
                                  std::string(reinterpret_cast<const char*>(parsed->signature.data()), 64));
  FUZZ_CHECK(line == kHashedSignature || line == kLegacySignature);
}

void base64_text(std::string_view text) {
  auto bytes = decode_base64(text);
  const std::string lenient = lenient_decode(text);
  if (bytes) {
    FUZZ_CHECK(encode(*bytes) == text);  // one encoding for one content: nothing stray was accepted
    FUZZ_CHECK(*bytes == lenient);
  } else {
    FUZZ_CHECK(encode(lenient) != text);  // an exact encoding is never refused
  }
  auto utf8 = decode_base64_text(text);
  FUZZ_CHECK(utf8.ok() == (bytes.ok() && utf8_by_json_reader(*bytes)));
  if (utf8) FUZZ_CHECK(*utf8 == *bytes);
}

void signed_version_check(std::string_view rest) {
  const std::size_t nl = rest.find('\n');
  const std::string_view comment = rest.substr(0, nl);
  const std::string_view announced = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  auto outcome = check_signed_version(comment, announced);
  auto signed_text = signed_version(comment);
  if (!signed_text || *signed_text == announced) FUZZ_CHECK(outcome.ok());
  if (outcome && signed_text) {
    auto a = SemVer::parse(strip_leading_v(*signed_text));
    auto b = SemVer::parse(strip_leading_v(announced));
    if (a && b) FUZZ_CHECK(a->to_string() == b->to_string());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = initialise_crypto().ok();
  FUZZ_CHECK(ready);
  if (size == 0) return 0;
  const unsigned mode = data[0] & 7;
  const bool with_digest = (data[0] & 8) != 0;
  const std::string_view rest = fuzz::as_text(data + 1, size - 1);

  switch (mode % 5) {
    case 0:
      base64_text(rest);
      break;
    case 1: {
      auto verified = verify_update(kPublicKey, encode(rest), kArchive, digest_if(with_digest), "0.3.0");
      if (verified) check_genuine(rest);
      break;
    }
    case 2: {
      const std::string good = "untrusted comment: signature from minisign secret key\n" +
                               std::string(kHashedSignature) + "\ntrusted comment: " +
                               std::string(kTrustedComment) + "\n" + std::string(kHashedGlobal) + "\n";
      auto verified = verify_update(encode(rest), encode(good), kArchive, digest_if(with_digest), "0.3.0");
      if (verified) {
        auto key = parse_public_key(rest);
        auto fixed = parse_public_key(*decode_base64_text(kPublicKey));
        FUZZ_CHECK(key && fixed && key->key == fixed->key && key->key_id == fixed->key_id);
      }
      break;
    }
    case 3: {
      auto verified = verify_update(kPublicKey, rest, kArchive, digest_if(with_digest), "v0.3.0");
      if (verified) check_genuine(*decode_base64_text(rest));
      break;
    }
    case 4:
      signed_version_check(rest);
      break;
  }
  return 0;
}
