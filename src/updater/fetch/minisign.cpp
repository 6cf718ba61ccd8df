/*
 * Checks a downloaded update against a configured minisign public key and the version its endpoint
 * announced. The key and the signature each arrive as base64 of a whole text file, so they are
 * decoded twice: once for the file, once for the binary line or lines inside it. The parsed key
 * and signature then go to verify_signature, which checks the key id, the signature over the
 * archive or its BLAKE2b-512, and the global signature over the trusted comment. Only after that
 * is the version read from the trusted comment, because the global signature is what ties that
 * comment to the key. The first step that fails ends the work and its error is handed up.
 */
#include "updater/fetch/minisign.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "config/semver.h"
#include "system/memory_map.h"

namespace korvanta::updater {
namespace {

constexpr const char* kInvalidEncoding = "Invalid encoding in minisign data";
constexpr const char* kUnexpectedAlgorithm = "Unexpected signature algorithm";
constexpr const char* kUnsupportedAlgorithm = "This signature algorithm is not supported by this implementation";
constexpr const char* kOtherKey = "The signature was created with a different key than the one provided";
constexpr const char* kVerificationFailed = "The signature verification failed";
constexpr const char* kNotText =
    "The given text cannot be decoded: it must be a valid base64 string holding the contents of the "
    "signature file produced by the packaging tool";

// Both prefixes end in a space and are compared exactly, so "trusted comment:x" without the space
// is refused.
constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// The padding sign "=" is not in this set; callers strip it from the end first, so one found
// earlier counts as an invalid symbol.
bool is_base64_symbol(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// libsodium only says that decoding failed; name the first thing that is wrong, as a decoder would.
std::string describe_base64_fault(std::string_view text) {
  std::size_t data_end = text.size();
  while (data_end > 0 && text[data_end - 1] == '=') --data_end;
  for (std::size_t i = 0; i < data_end; ++i) {
    if (!is_base64_symbol(text[i])) {
      return "Invalid symbol " + std::to_string(static_cast<unsigned char>(text[i])) + ", offset " +
             std::to_string(i) + ".";
    }
  }
  // The checks run from the most specific fault to the vaguest. "QUJ" has only good symbols but
  // three of them, so it stops here.
  if (text.size() % 4 != 0) return "Invalid input length.";
  std::size_t padding = text.size() - data_end;
  // "QQ==" passes with two data symbols and two signs, while "A===" has three signs and is
  // refused.
  if (padding > 2 || (padding > 0 && data_end % 4 != 4 - padding)) return "Invalid padding.";
  // With symbols, length and padding in order, what remains is a last symbol with stray low bits.
  // In "QR==" the two symbols carry 12 bits for one byte and the four left over are not zero, so
  // the text is "Invalid last symbol 82, offset 1.".
  if (data_end > 0) {
    return "Invalid last symbol " + std::to_string(static_cast<unsigned char>(text[data_end - 1])) +
           ", offset " + std::to_string(data_end - 1) + ".";
  }
  return "Invalid input.";
}

// Splits at "\n"; a "\r" before it is not part of the line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  // A final line feed (or several) leaves empty lines at the end; they carry nothing.
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// Base64 inside a key or signature file; any fault there is an encoding fault of the file.
Result<std::string> decode_inner(std::string_view line, std::size_t expected_size) {
  auto decoded = decode_base64(line);
  // The exact size is what lets the parsers cut fixed offsets out of the result without further
  // checks. The detailed base64 message is dropped here in favour of the general one.
  if (!decoded || decoded->size() != expected_size) return make_error(kInvalidEncoding);
  return decoded;
}

// The two algorithm names differ only in the case of the second letter, so the comparison must
// stay case-sensitive. Anything but "ED" counts as the legacy form, which is why parse_signature
// refuses other names beforehand.
bool is_hashed(const MinisignSignature& signature) {
  return signature.algorithm[0] == 'E' && signature.algorithm[1] == 'D';
}

template <std::size_t N>
void copy_into(std::array<unsigned char, N>& out, std::string_view bytes) {
  std::memcpy(out.data(), bytes.data(), N);
}

}  // namespace

Blake2b512::Blake2b512() {
  // No key is used, and the output length given here must equal the digest size that finish asks
  // for, 64 bytes.
  crypto_generichash_blake2b_init(&state_, nullptr, 0, crypto_generichash_blake2b_BYTES_MAX);
}

void Blake2b512::update(std::string_view piece) {
  crypto_generichash_blake2b_update(&state_, reinterpret_cast<const unsigned char*>(piece.data()), piece.size());
}

// Finalising uses up the state: take the digest once, after the last update, and use a new object
// for the next message.
Blake2bDigest Blake2b512::finish() {
  Blake2bDigest digest{};
  crypto_generichash_blake2b_final(&state_, digest.data(), digest.size());
  return digest;
}

Blake2bDigest blake2b512(std::string_view data) {
  Blake2b512 hasher;
  hasher.update(data);
  return hasher.finish();
}

Result<std::string> decode_base64(std::string_view text) {
  // libsodium's decoder takes every byte from 0x80 up for "/": only the alphabet may come before the
  // final padding.
  std::size_t data_end = text.size();
  while (data_end > 0 && text[data_end - 1] == '=') --data_end;
  if (!std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(data_end), is_base64_symbol))
    return make_error(describe_base64_fault(text));
  // Four symbols make three bytes; the extra three cover a partial group and keep the buffer from
  // being empty for an empty text.
  std::vector<unsigned char> out(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  // No characters to ignore and no end pointer: the whole text must be one exact encoding.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return make_error(describe_base64_fault(text));
  }
  // The buffer is larger than the result, so only the reported length is copied. The bytes may
  // include zeros.
  return std::string(reinterpret_cast<const char*>(out.data()), length);
}

Result<std::string> decode_base64_text(std::string_view text) {
  auto decoded = decode_base64(text);
  if (!decoded) return decoded;
  // Well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
  const std::string& s = *decoded;
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t extra;
    // These bounds apply to the second byte of a sequence only; later bytes may be anything from
    // 0x80 to 0xBF. The lead byte narrows them below where the full range would allow a forbidden
    // code point: ED A0 80 would be the surrogate U+D800, so after ED the second byte ends at 9F.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return make_error(kNotText);
    }
    // The last byte of the sequence sits at i + extra and must lie inside the text. E2 82 AC at
    // offset 0 needs index 2, so a text of two bytes fails here before anything is read past its
    // end.
    if (i + extra >= s.size()) return make_error(kNotText);
    for (std::size_t k = 1; k <= extra; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
      if (d < min || d > max) return make_error(kNotText);
    }
    i += extra + 1;
  }
  return decoded;
}

Result<MinisignPublicKey> parse_public_key(std::string_view text) {
  auto lines = split_lines(text);
  // Trailing empty lines are already gone, so a final line feed does no harm. The first line is a
  // comment and its content is not looked at.
  if (lines.size() != 2) return make_error(kInvalidEncoding);
  // 42 bytes: the algorithm at 0, the key id at 2 and the key at 10.
  auto bytes = decode_inner(lines[1], 2 + 8 + 32);
  if (!bytes) return bytes.error();
  std::string_view b = *bytes;
  if (b.substr(0, 2) != "Ed") return make_error(kUnexpectedAlgorithm);
  MinisignPublicKey key;
  copy_into(key.key_id, b.substr(2, 8));
  copy_into(key.key, b.substr(10, 32));
  return key;
}

Result<MinisignSignature> parse_signature(std::string_view text) {
  auto lines = split_lines(text);
  if (lines.size() != 4) return make_error(kInvalidEncoding);
  if (lines[0].substr(0, kUntrustedPrefix.size()) != kUntrustedPrefix) return make_error(kInvalidEncoding);
  if (lines[2].substr(0, kTrustedPrefix.size()) != kTrustedPrefix) return make_error(kInvalidEncoding);

  // 74 bytes, laid out like the key line but with a 64-byte signature from offset 10.
  auto bytes = decode_inner(lines[1], 2 + 8 + 64);
  if (!bytes) return bytes.error();
  std::string_view b = *bytes;
  MinisignSignature sig;
  copy_into(sig.algorithm, b.substr(0, 2));
  if (b.substr(0, 2) != "Ed" && b.substr(0, 2) != "ED") return make_error(kUnsupportedAlgorithm);
  copy_into(sig.key_id, b.substr(2, 8));
  copy_into(sig.signature, b.substr(10, 64));

  // Kept byte for byte after the prefix, since the global signature covers exactly this text;
  // trimming or changing it would make the check fail.
  sig.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));

  auto global = decode_inner(lines[3], 64);
  if (!global) return global.error();
  copy_into(sig.global_signature, *global);
  return sig;
}

Result<void> verify_signature(const MinisignPublicKey& key, const MinisignSignature& signature,
                              std::string_view data, const std::optional<Blake2bDigest>& digest) {
  // A matching id proves nothing by itself, as it is just a label in both files; it separates a
  // wrong key from a failed signature in the error shown.
  if (signature.key_id != key.key_id) return make_error(kOtherKey);

  const bool hashed = is_hashed(signature);
  // Declared outside the branch below because message may point into it until the signature has
  // been checked.
  Blake2bDigest own_digest{};
  const unsigned char* message = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t message_size = data.size();
  if (hashed) {
    // A digest passed in is used as it is and data is then not read, so the caller must have taken
    // it from the same archive. For the legacy form the digest is ignored and data must be the
    // whole archive.
    own_digest = digest ? *digest : blake2b512(data);
    message = own_digest.data();
    message_size = own_digest.size();
  }
  if (crypto_sign_ed25519_verify_detached(signature.signature.data(), message, message_size, key.key.data()) != 0)
    return make_error(kVerificationFailed);

  // The signed message is the 64 raw signature bytes followed by the comment: with "version:1.2.0"
  // that is 64 + 13 = 77 bytes. Including the signature stops a comment from being moved to
  // another archive's signature.
  std::string global_message(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
  global_message += signature.trusted_comment;
  if (crypto_sign_ed25519_verify_detached(signature.global_signature.data(),
                                          reinterpret_cast<const unsigned char*>(global_message.data()),
                                          global_message.size(), key.key.data()) != 0)
    return make_error(kVerificationFailed);
  return success();
}

// Fields are separated by tabs and the first match wins: "file:a\tversion:1.2.0" gives "1.2.0". A
// bare "version:" gives an empty string, which differs from no field at all.
std::optional<std::string> signed_version(std::string_view trusted_comment) {
  constexpr std::string_view prefix = "version:";
  std::size_t start = 0;
  for (;;) {
    std::size_t tab = trusted_comment.find('\t', start);
    std::string_view field =
        trusted_comment.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start);
    if (field.substr(0, prefix.size()) == prefix) return std::string(field.substr(prefix.size()));
    if (tab == std::string_view::npos) return std::nullopt;
    start = tab + 1;
  }
}

// Call this only after verify_signature has succeeded, since until then the comment is unproven
// text. The versions are compared by same_version, not as plain strings here.
Result<void> check_signed_version(std::string_view trusted_comment, std::string_view announced_version) {
  auto signed_text = signed_version(trusted_comment);
  if (!signed_text) return success();

  if (same_version(*signed_text, announced_version)) return success();
  return make_error("The update was signed for version " + *signed_text +
                    " but the update endpoint announced version " + std::string(announced_version) +
                    ". The endpoint response may have been tampered with to force installing a different release.");
}

namespace {

// Both members own their bytes, so they outlive the decoded texts they were parsed from.
struct KeyAndSignature {
  MinisignPublicKey key;
  MinisignSignature signature;
};

// The key is handled first, so when both inputs are bad the error is about the key.
Result<KeyAndSignature> read_key_and_signature(std::string_view pubkey_base64, std::string_view signature_base64) {
  auto key_text = decode_base64_text(pubkey_base64);
  if (!key_text) return key_text.error();
  auto key = parse_public_key(*key_text);
  if (!key) return key.error();

  auto sig_text = decode_base64_text(signature_base64);
  if (!sig_text) return sig_text.error();
  auto sig = parse_signature(*sig_text);
  if (!sig) return sig.error();
  return KeyAndSignature{*key, std::move(*sig)};
}

}  // namespace

Result<void> verify_update(std::string_view pubkey_base64, std::string_view signature_base64,
                           std::string_view archive, const std::optional<Blake2bDigest>& digest,
                           std::string_view announced_version) {
  auto parsed = read_key_and_signature(pubkey_base64, signature_base64);
  if (!parsed) return parsed.error();
  if (auto verified = verify_signature(parsed->key, parsed->signature, archive, digest); !verified) return verified;
  return check_signed_version(parsed->signature.trusted_comment, announced_version);
}

Result<void> verify_update_file(std::string_view pubkey_base64, std::string_view signature_base64,
                                const std::filesystem::path& archive, const Blake2bDigest& digest,
                                std::string_view announced_version) {
  auto parsed = read_key_and_signature(pubkey_base64, signature_base64);
  if (!parsed) return parsed.error();
  if (is_hashed(parsed->signature)) {
    // The archive is passed as empty because the hashed form with a digest at hand never reads it.
    if (auto verified = verify_signature(parsed->key, parsed->signature, {}, digest); !verified) return verified;
  } else {
    // The mapping must stay alive until verify_signature returns, as the bytes it is given are a
    // view of the mapped file.
    auto mapped = system::MemoryMap::of_file(archive);
    if (!mapped) return mapped.error();
    if (auto verified = verify_signature(parsed->key, parsed->signature, mapped->bytes(), std::nullopt); !verified)
      return verified;
  }
  return check_signed_version(parsed->signature.trusted_comment, announced_version);
}

}  // namespace korvanta::updater
