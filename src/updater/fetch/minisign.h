#pragma once
// Verification of update archives against a minisign public key, written from the published minisign
// file formats: a public-key file (comment line, then base64 of "Ed" + key id + Ed25519 key) and a
// signature file (untrusted comment, base64 of algorithm + key id + signature, trusted comment, base64
// of the global signature over signature + trusted comment). Both come to us base64-encoded as a whole.
// The cryptographic library must be ready (initialise_crypto, done at start-up).

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <sodium.h>

#include "common/result.h"

namespace korvanta::updater {

using Blake2bDigest = std::array<unsigned char, 64>;

// BLAKE2b with a 64-byte output, fed piece by piece (the download hashes while the body arrives).
class Blake2b512 {
 public:
  Blake2b512();
  void update(std::string_view piece);
  Blake2bDigest finish();

 private:
  crypto_generichash_blake2b_state state_;
};

Blake2bDigest blake2b512(std::string_view data);

// Strict base64 (standard alphabet, exact padding, no stray bits), decoded bytes returned as they are.
Result<std::string> decode_base64(std::string_view text);

// Strict base64 whose content must be UTF-8 text (the form in which keys and signatures are configured
// and published).
Result<std::string> decode_base64_text(std::string_view text);

struct MinisignPublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

struct MinisignSignature {
  std::array<unsigned char, 2> algorithm{};  // "Ed" (legacy: the message itself) or "ED" (its BLAKE2b-512)
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<unsigned char, 64> global_signature{};
};

// Parse the decoded text of a public-key file: the key is read from the second line.
Result<MinisignPublicKey> parse_public_key(std::string_view text);
// Parse the decoded text of a four-line signature file.
Result<MinisignSignature> parse_signature(std::string_view text);

// Checks key id, the signature over `data` (or over `digest` for the hashed form, when the caller
// already has the BLAKE2b-512 of `data`) and the global signature.
Result<void> verify_signature(const MinisignPublicKey& key, const MinisignSignature& signature,
                              std::string_view data, const std::optional<Blake2bDigest>& digest = std::nullopt);

// The field of the trusted comment that starts with "version:", without that prefix, if any.
std::optional<std::string> signed_version(std::string_view trusted_comment);

// The signed version of the trusted comment, if it names one, must be the announced version.
Result<void> check_signed_version(std::string_view trusted_comment, std::string_view announced_version);

// The whole verification of a downloaded archive: `pubkey_base64` is the configured key setting,
// `signature_base64` the manifest's signature member.
Result<void> verify_update(std::string_view pubkey_base64, std::string_view signature_base64,
                           std::string_view archive, const std::optional<Blake2bDigest>& digest,
                           std::string_view announced_version);

// The same for an archive in a file whose BLAKE2b-512 was taken while it was written: the hashed form
// needs nothing more; the legacy form signs the whole archive, which is then mapped from the file.
Result<void> verify_update_file(std::string_view pubkey_base64, std::string_view signature_base64,
                                const std::filesystem::path& archive, const Blake2bDigest& digest,
                                std::string_view announced_version);

}  // namespace korvanta::updater
