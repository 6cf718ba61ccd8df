// Verification against signatures made by the real minisign tool with keys generated for this run.

#include <gtest/gtest.h>

#include <memory>

#include "support/crypto_ready.h"
#include "install_fixtures.h"
#include "updater/fetch/minisign.h"

namespace korvanta::updater {
namespace {

namespace fs = std::filesystem;

using testing::base64;
using testing::ScratchDir;
using testing::SigningKey;

const char* const kMismatchTail =
    ". The endpoint response may have been tampered with to force installing a different release.";

class MinisignTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ScratchDir();
    maker_ = new SigningKey(SigningKey::generate(dir_->path(), "maker"));
    stranger_ = new SigningKey(SigningKey::generate(dir_->path(), "stranger"));
  }
  static void TearDownTestSuite() {
    delete stranger_;
    delete maker_;
    delete dir_;
  }

  static Result<void> verify(const std::string& pubkey, const std::string& signature, const std::string& data,
                             const std::string& announced = "0.3.0") {
    return verify_update(pubkey, signature, data, std::nullopt, announced);
  }

  static inline ScratchDir* dir_ = nullptr;
  static inline SigningKey* maker_ = nullptr;
  static inline SigningKey* stranger_ = nullptr;
  const std::string archive_ = std::string("archive bytes \x00\x01\xff", 17) + std::string(5000, 'x');
};

TEST_F(MinisignTest, HashedAndLegacySignaturesAreAcceptedAndTheirDigestIsUsed) {
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy Ed" : "hashed ED");
    const std::string sig = maker_->sign(archive_, "timestamp:1700000000\tversion:0.3.0", legacy);
    EXPECT_TRUE(verify(maker_->pubkey_setting(), sig, archive_).ok());
    // The download hands in the digest it computed while the body arrived.
    auto with_digest = verify_update(maker_->pubkey_setting(), sig, archive_, blake2b512(archive_), "0.3.0");
    EXPECT_TRUE(with_digest.ok()) << with_digest.error().message;
  }
  // For the hashed form the handed-in digest is what is verified.
  const std::string hashed = maker_->sign(archive_, "version:0.3.0");
  auto wrong_digest = verify_update(maker_->pubkey_setting(), hashed, archive_, blake2b512("other"), "0.3.0");
  ASSERT_FALSE(wrong_digest.ok());
  EXPECT_EQ(wrong_digest.error().message, "The signature verification failed");
}

TEST_F(MinisignTest, StreamingDigestEqualsOneShotDigest) {
  Blake2b512 hasher;
  for (std::size_t i = 0; i < archive_.size(); i += 777) hasher.update(std::string_view(archive_).substr(i, 777));
  EXPECT_EQ(hasher.finish(), blake2b512(archive_));
}

TEST_F(MinisignTest, OneChangedByteFailsVerification) {
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy Ed" : "hashed ED");
    const std::string sig = maker_->sign(archive_, "version:0.3.0", legacy);
    std::string changed = archive_;
    changed[changed.size() / 2] ^= 0x01;
    auto r = verify(maker_->pubkey_setting(), sig, changed);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "The signature verification failed");
  }
}

TEST_F(MinisignTest, SignatureOfAnotherKeyIsRefused) {
  const std::string sig = stranger_->sign(archive_, "version:0.3.0");
  auto r = verify(maker_->pubkey_setting(), sig, archive_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "The signature was created with a different key than the one provided");
}

TEST_F(MinisignTest, AlteredTrustedCommentFailsTheGlobalSignature) {
  const std::string sig = maker_->sign(archive_, "timestamp:1\tversion:0.3.0");
  auto text = decode_base64_text(sig);
  ASSERT_TRUE(text.ok());
  std::string forged = *text;
  forged.replace(forged.find("version:0.3.0"), 13, "version:0.3.1");
  auto r = verify(maker_->pubkey_setting(), base64(forged), archive_, "0.3.1");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "The signature verification failed");
}

TEST_F(MinisignTest, SignedVersionMustMatchTheAnnouncedOne) {
  struct Case {
    std::string comment;
    std::string announced;
    std::string signed_text;  // empty: accepted
  };
  const Case cases[] = {
      {"timestamp:1700000000\tfile:Korvanta.app.tar.gz\thashed", "9.9.9", ""},  // no version field
      {"version:0.3.0", "0.3.0", ""},
      {"version:v0.3.0", "0.3.0", ""},
      {"timestamp:1\tversion:0.3.0\tversion:0.4.0", "0.3.0", ""},  // the first field counts
      {"version:0.3.0", "0.3.1", "0.3.0"},
      {"version:v0.3.0", "0.3.1", "v0.3.0"},
      {"version:0.3.0-beta.1", "0.3.0", "0.3.0-beta.1"},
      {"version:0.3.0+build.7", "0.3.0", "0.3.0+build.7"},
      {"version:0.3.0+build.7", "0.3.0+build.7", ""},
      {"version:nightly", "nightly", ""},  // unparsable: compared as text
      {"version:vnightly", "nightly", "vnightly"},
      {"xversion:0.1.0", "0.3.0", ""},  // a field must begin with "version:"
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.comment + " / " + c.announced);
    const std::string sig = maker_->sign(archive_, c.comment);
    auto r = verify(maker_->pubkey_setting(), sig, archive_, c.announced);
    if (c.signed_text.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().message;
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message, "The update was signed for version " + c.signed_text +
                                       " but the update endpoint announced version " + c.announced + kMismatchTail);
    }
  }
}

TEST_F(MinisignTest, MalformedBase64IsRefusedWithTheDecodersMessage) {
  const std::string good_sig = maker_->sign(archive_, "version:0.3.0");
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"abc", "Invalid input length."},
      {"ab!d", "Invalid symbol 33, offset 2."},
      {"QQ=", "Invalid input length."},
      {"QQ", "Invalid input length."},  // padding is required
      {"QR==", "Invalid last symbol 82, offset 1."},  // stray bits
      {"QQ=A", "Invalid symbol 61, offset 2."},
      {"Q===", "Invalid padding."},
      {" " + good_sig.substr(1), "Invalid symbol 32, offset 0."},
      // Bytes from 0x80 up, which libsodium's decoder alone would read as "/".
      {"QUJ\x83", "Invalid symbol 131, offset 3."},
      {"QUJD\xff\xff\xff\xff", "Invalid symbol 255, offset 4."},
      {good_sig.substr(0, 8) + "\xc3\xa9" + good_sig.substr(10), "Invalid symbol 195, offset 8."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto as_key = verify(c.text, good_sig, archive_);
    ASSERT_FALSE(as_key.ok());
    EXPECT_EQ(as_key.error().message, c.message);
    auto as_signature = verify(maker_->pubkey_setting(), c.text, archive_);
    ASSERT_FALSE(as_signature.ok());
    EXPECT_EQ(as_signature.error().message, c.message);
  }
  // Base64 of bytes that are not UTF-8 text.
  const std::string not_text = base64("\xff\xfe untrusted comment");
  const std::string expected =
      "The given text cannot be decoded: it must be a valid base64 string holding the contents of the "
      "signature file produced by the packaging tool";
  for (const auto& [key, sig] : {std::pair{not_text, good_sig}, std::pair{maker_->pubkey_setting(), not_text}}) {
    auto r = verify(key, sig, archive_);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, expected);
  }
}

TEST_F(MinisignTest, MalformedKeyAndSignatureFilesAreRefused) {
  const std::string key_text = testing::read_file(maker_->public_file);
  const std::string sig_text = *decode_base64_text(maker_->sign(archive_, "version:0.3.0"));
  auto lines_of = [](const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  };
  auto join = [](const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  };
  const auto key_lines = lines_of(key_text);
  const auto sig_lines = lines_of(sig_text);
  ASSERT_EQ(key_lines.size(), 2u);
  ASSERT_EQ(sig_lines.size(), 4u);

  // Re-encodes a decoded line after changing its bytes.
  auto rewrite = [](const std::string& line, auto change) {
    std::string bytes = *decode_base64(line);
    change(bytes);
    return base64(bytes);
  };
  const std::string invalid = "Invalid encoding in minisign data";

  struct Case {
    std::string name;
    std::string key;
    std::string sig;
    std::string message;
  };
  std::vector<Case> cases = {
      {"key: one line", key_lines[0] + "\n", sig_text, invalid},
      {"key: garbage key line", join({key_lines[0], "not base64"}), sig_text, invalid},
      {"key: short key", join({key_lines[0], key_lines[1].substr(0, 52)}), sig_text, invalid},
      {"key: other algorithm", join({key_lines[0], rewrite(key_lines[1], [](std::string& b) { b[1] = 'X'; })}),
       sig_text, "Unexpected signature algorithm"},
      {"signature: three lines", key_text, join({sig_lines[0], sig_lines[1], sig_lines[2]}), invalid},
      {"signature: five lines", key_text, join({sig_lines[0], sig_lines[1], sig_lines[2], sig_lines[3], "x"}),
       invalid},
      {"signature: no untrusted comment", key_text,
       join({"comment: x", sig_lines[1], sig_lines[2], sig_lines[3]}), invalid},
      {"signature: no trusted comment prefix", key_text,
       join({sig_lines[0], sig_lines[1], "version:0.3.0", sig_lines[3]}), invalid},
      {"signature: truncated signature line", key_text,
       join({sig_lines[0], sig_lines[1].substr(0, 40), sig_lines[2], sig_lines[3]}), invalid},
      {"signature: bad global signature line", key_text,
       join({sig_lines[0], sig_lines[1], sig_lines[2], "AAAA"}), invalid},
      {"signature: unknown algorithm", key_text,
       join({sig_lines[0], rewrite(sig_lines[1], [](std::string& b) { b[1] = 'x'; }), sig_lines[2], sig_lines[3]}),
       "This signature algorithm is not supported by this implementation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = verify(base64(c.key), base64(c.sig), archive_);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, c.message);
  }

  // Line endings of another system do not matter.
  std::string crlf_key = key_lines[0] + "\r\n" + key_lines[1] + "\r\n";
  EXPECT_TRUE(verify(base64(crlf_key), base64(sig_text), archive_).ok());
}

}  // namespace
}  // namespace korvanta::updater
