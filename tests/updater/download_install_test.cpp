// UpdateService::download_and_install end to end: a real HTTPS server on loopback serves an archive made
// by the tar command and signed by the real minisign tool; the bundle on disk is replaced for real.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <regex>
#include <thread>

#include "support/crypto_ready.h"
#include "install_fixtures.h"
#include "support/https_server.h"
#include "config/build_settings.h"
#include "updater/update_log.h"
#include "updater/update_service.h"

namespace korvanta::updater {
namespace {

namespace fs = std::filesystem;

using nlohmann::json;
using testing::ScratchDir;
using testing::snapshot;

class DownloadInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_);
    testing::write_file(bundle_ / "Contents/MacOS/korvanta", "#!/bin/sh\necho old\n");
    testing::write_file(bundle_ / "Contents/Info.plist", testing::info_plist("korvanta", "0.2.1"));
    old_ = snapshot(bundle_);
    key_ = testing::SigningKey::generate(scratch_ / "keys", "maker");
    archive_ = testing::pack_sample_bundle(scratch_ / "build", "Korvanta.app");
    testing::write_file(archive_file_, archive_);
  }
  void TearDown() override {
    EXPECT_TRUE(testing::is_empty_dir(tmp_)) << "something was left in TMPDIR";
    std::vector<std::string> beside;
    for (const auto& e : fs::directory_iterator(bundle_.parent_path())) beside.push_back(e.path().filename());
    EXPECT_EQ(beside, std::vector<std::string>{"Korvanta.app"}) << "something was left beside the bundle";
  }

  AvailableUpdate update_for(const std::string& path, const std::string& signature) const {
    AvailableUpdate u;
    u.version = "0.3.0";
    u.current_version = "0.2.1";
    u.download_url = server_.url(path);
    u.signature = signature;
    u.install_location = bundle_.string();
    return u;
  }

  struct Progress {
    std::mutex mutex;
    std::vector<std::pair<std::size_t, std::optional<std::uint64_t>>> chunks;
    std::atomic<int> finished{0};
  };

  Result<void> install(const AvailableUpdate& u, Progress& progress) const {
    UpdateSettings settings;
    settings.pubkey = key_.pubkey_setting();
    settings.extra_ca_file = server_.ca_file();
    settings.stall_timeout = std::chrono::seconds(5);
    settings.resume = resume_;
    settings.max_download_size = max_download_size_;
    settings.proxies = proxies_;
    UpdateService service(
        settings, {},
        [](const std::vector<std::string>&) -> Result<ChildProcess> {
          return make_error("no administrator prompt expected");
        },
        log_);
    auto installed = service.download_and_install(
        u,
        [&](std::size_t n, std::optional<std::uint64_t> total) {
          std::lock_guard lock(progress.mutex);
          progress.chunks.emplace_back(n, total);
        },
        [&] { ++progress.finished; });
    if (!installed) return installed.error();
    installed->discard();  // what the restart does once the new version runs
    return success();
  }

  ScratchDir scratch_;
  fs::path tmp_ = scratch_ / "tmp";
  testing::TmpdirOverride tmpdir_{tmp_};
  fs::path bundle_ = scratch_ / "Applications/Korvanta.app";
  fs::path archive_file_ = scratch_ / "served/Korvanta.app.tar.gz";
  ResumeOptions resume_{2, std::chrono::milliseconds(10)};
  std::uint64_t max_download_size_ = build_settings::kMaxUpdateBytes;
  ProxyLookup proxies_;
  UpdateLog log_;
  std::map<std::string, std::string> old_;
  testing::SigningKey key_;
  std::string archive_;
  testing::HttpsServer server_;
};

TEST_F(DownloadInstallTest, SignedArchiveIsDownloadedVerifiedAndInstalled) {
  // The progress total: the server's Content-Length, else the size the manifest announced, else none.
  struct Case {
    std::string name;
    json route;
    std::optional<std::uint64_t> size;
    std::optional<std::uint64_t> total;
  };
  const std::vector<Case> cases = {
      {"with Content-Length", json::object(), std::nullopt, archive_.size()},
      {"without Content-Length", {{"no_length", true}}, std::nullopt, std::nullopt},
      {"in chunks, the size announced", {{"chunked", true}}, archive_.size(), archive_.size()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(bundle_);
    testing::write_file(bundle_ / "Contents/MacOS/korvanta", "#!/bin/sh\necho old\n");
    testing::write_file(bundle_ / "Contents/Info.plist", testing::info_plist("korvanta", "0.2.1"));
    json route = {{"body_file", archive_file_.string()}};
    route.update(c.route);
    server_.set_routes({{"/k.tar.gz", route}});
    AvailableUpdate u = update_for("/k.tar.gz", key_.sign(archive_, "timestamp:1\tversion:0.3.0"));
    u.size = c.size;
    Progress progress;
    auto r = install(u, progress);
    ASSERT_TRUE(r.ok()) << r.error().message;

    EXPECT_EQ(testing::read_file(bundle_ / "Contents/MacOS/korvanta"), "#!/bin/sh\necho new\n");
    EXPECT_EQ(testing::mode_of(bundle_ / "Contents/MacOS/korvanta"), 0755u);
    EXPECT_EQ(progress.finished.load(), 1);
    std::size_t received = 0;
    for (const auto& [n, total] : progress.chunks) {
      received += n;
      EXPECT_EQ(total, c.total);
    }
    EXPECT_EQ(received, archive_.size());
  }
  const auto requests = server_.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back()["headers"].value("Accept", ""), "application/octet-stream");
}

TEST_F(DownloadInstallTest, LegacySignatureOverTheWholeArchiveIsVerifiedFromTheFile) {
  server_.set_routes({{"/k.tar.gz", {{"body_file", archive_file_.string()}}}});
  Progress progress;
  auto r = install(update_for("/k.tar.gz", key_.sign(archive_, "version:0.3.0", /*legacy=*/true)), progress);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(testing::read_file(bundle_ / "Contents/MacOS/korvanta"), "#!/bin/sh\necho new\n");
}

TEST_F(DownloadInstallTest, ConfiguredAcceptHeaderIsKept) {
  server_.set_routes({{"/k.tar.gz", {{"body_file", archive_file_.string()}}}});
  AvailableUpdate u = update_for("/k.tar.gz", key_.sign(archive_, "version:0.3.0"));
  u.headers = {{"accept", "application/gzip"}};
  Progress progress;
  ASSERT_TRUE(install(u, progress).ok());
  const auto headers = server_.requests().back()["headers"];
  int accepts = 0;
  for (const auto& [name, value] : headers.items()) {
    if (name == "Accept" || name == "accept") {
      ++accepts;
      EXPECT_EQ(value, "application/gzip");
    }
  }
  EXPECT_EQ(accepts, 1);
}

TEST_F(DownloadInstallTest, FailuresLeaveTheInstalledBundleUnchanged) {
  std::string changed = archive_;
  changed[changed.size() / 2] ^= 0x20;
  testing::write_file(scratch_ / "served/changed.tar.gz", changed);
  const std::string good_signature = key_.sign(archive_, "version:0.3.0");
  const std::string mismatch =
      "The update was signed for version 0.2.9 but the update endpoint announced version 0.3.0. The endpoint "
      "response may have been tampered with to force installing a different release.";

  struct Case {
    std::string name;
    json route;
    std::string signature;
    std::string message;
    bool body_delivered;
    std::optional<std::uint64_t> size = std::nullopt;              // announced in the manifest
    std::uint64_t limit = build_settings::kMaxUpdateBytes;  // the build's
  };
  const std::uint64_t shorter = archive_.size() - 1;
  const std::vector<Case> cases = {
      {"missing archive", {{"status", 404}, {"body", "not here"}}, good_signature,
       "`Download request failed with status: 404 Not Found`", false},
      {"status without a reason phrase", {{"status", 599}, {"body", ""}}, good_signature,
       "`Download request failed with status: 599 <unknown status code>`", false},
      {"one changed byte", {{"body_file", (scratch_ / "served/changed.tar.gz").string()}}, good_signature,
       "The signature verification failed", true},
      {"signed for another version", {{"body_file", archive_file_.string()}},
       key_.sign(archive_, "timestamp:1\tversion:0.2.9"), mismatch, true},
      {"broken transfer", {{"body_file", archive_file_.string()}, {"break_after", 100}}, good_signature,
       "request or response body error", false},
      {"stalled transfer", {{"body_file", archive_file_.string()}, {"stall_after", 100}}, good_signature,
       "request or response body error", false},
      {"longer than the manifest announced", {{"body_file", archive_file_.string()}, {"chunked", true}}, good_signature,
       "The download is larger than the " + std::to_string(shorter) +
           " bytes that the update manifest announced, so it was stopped",
       false, shorter},
      {"longer than the build's limit, no size announced", {{"body_file", archive_file_.string()}, {"no_length", true}},
       good_signature, "The download is larger than 100 bytes, the most this version accepts, so it was stopped", false,
       std::nullopt, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.set_routes({{"/k.tar.gz", c.route}});
    max_download_size_ = c.limit;
    AvailableUpdate u = update_for("/k.tar.gz", c.signature);
    u.size = c.size;
    Progress progress;
    auto r = install(u, progress);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(snapshot(bundle_), old_);
    EXPECT_TRUE(testing::is_empty_dir(tmp_));
    EXPECT_EQ(progress.finished.load(), c.body_delivered ? 1 : 0);
    if (!c.body_delivered && c.route.contains("status")) {
      EXPECT_TRUE(progress.chunks.empty());
    }
  }
}

// What a genuine archive's bundle says about itself must be the announced release of this program, for
// this machine: a signed archive that differs from a good one in that one point is refused, the installed
// bundle untouched. A launcher script and a program of this machine are startable.
TEST_F(DownloadInstallTest, ASignedBundleOfAnotherVersionProductOrPlatformIsRefused) {
  const std::string script = "#!/bin/sh\nexec \"$0.bin\" \"$@\"\n";
  const std::string plist = testing::info_plist("korvanta");
  const std::string not_startable = "The update's executable Contents/MacOS/korvanta is not a program this computer can start: ";
  struct Case {
    std::string name;
    std::string plist, executable;
    std::string comment;  // the signature's trusted comment
    std::string refusal;  // the start of the text; empty: it installs
  };
  const std::vector<Case> cases = {
      {"another version in its Info.plist", testing::info_plist("korvanta", "0.2.9"), script, "version:0.3.0",
       "The update's bundle version (CFBundleShortVersionString) is 0.2.9, but the update is version 0.3.0"},
      {"an older release whose signature names no version, announced as newer",
       testing::info_plist("korvanta", "0.2.0"), script, "timestamp:1",
       "The update's bundle version (CFBundleShortVersionString) is 0.2.0, but the update is version 0.3.0"},
      {"build metadata of another build", testing::info_plist("korvanta", "0.3.0+other"), script, "version:0.3.0",
       "The update's bundle version (CFBundleShortVersionString) is 0.3.0+other, but the update is version 0.3.0"},
      {"another product", testing::info_plist("korvanta", "0.3.0", "com.example.other"), script, "version:0.3.0",
       "The update's bundle identifier (CFBundleIdentifier) is com.example.other, but this program's is " +
           std::string(build_settings::kIdentifier)},
      {"no identifier", testing::info_plist("korvanta", "0.3.0", ""), script, "version:0.3.0",
       "The update's Info.plist names no bundle identifier (CFBundleIdentifier); this program's is " +
           std::string(build_settings::kIdentifier)},
      {"a program for macOS", plist, testing::mach_o_program(), "version:0.3.0",
       not_startable + "it is a Mach-O file, a program for macOS"},
      {"a program for another machine", plist, testing::elf_of_another_machine(), "version:0.3.0",
       not_startable + "it is an ELF file for another machine ("},
      {"a script of an interpreter that is not here", plist, "#!/usr/lib/korvanta-no-such/ruby\nputs 1\n",
       "version:0.3.0", not_startable + "its #! line names /usr/lib/korvanta-no-such/ruby, which is no program here"},
      {"a program of this machine", plist, testing::elf_of_this_machine(), "version:0.3.0", ""},
      {"a launcher script through env", plist, "#!/usr/bin/env sh\nexec true\n", "version:0.3.0", ""},
      {"its version with a leading v, signed with none", testing::info_plist("korvanta", "v0.3.0"), script,
       "timestamp:1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(bundle_);
    testing::write_file(bundle_ / "Contents/MacOS/korvanta", "#!/bin/sh\necho old\n");
    testing::write_file(bundle_ / "Contents/Info.plist", testing::info_plist("korvanta", "0.2.1"));
    const std::string archive = testing::bundle_archive(c.plist, c.executable);
    testing::write_file(scratch_ / "served/variant.tar.gz", archive);
    server_.set_routes({{"/v.tar.gz", {{"body_file", (scratch_ / "served/variant.tar.gz").string()}}}});
    Progress progress;
    auto r = install(update_for("/v.tar.gz", key_.sign(archive, c.comment)), progress);
    if (c.refusal.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_EQ(testing::read_file(bundle_ / "Contents/MacOS/korvanta"), c.executable);
      continue;
    }
    if (r.ok()) {
      ADD_FAILURE() << "installed";
      continue;
    }
    EXPECT_EQ(r.error().message.substr(0, c.refusal.size()), c.refusal) << r.error().message;
    EXPECT_EQ(snapshot(bundle_), old_);
  }
}

// A server that drops every connection after 16 MiB, and one that ignores Range and drops once: the
// 65 MB archive is resumed (or fetched again whole) within the one installation and verified.
TEST_F(DownloadInstallTest, ALargeArchiveFromAServerThatDropsItsConnectionsStillInstalls) {
  const std::size_t MiB = 1024 * 1024;
  const std::string data = testing::random_bytes(65'000'000, 7);
  const fs::path large = scratch_ / "large/Korvanta.app/Contents";
  testing::write_file(large / "MacOS/korvanta", "#!/bin/sh\necho large\n");
  chmod((large / "MacOS/korvanta").c_str(), 0755);
  testing::write_file(large / "Info.plist", testing::info_plist("korvanta"));
  testing::write_file(large / "Resources/data.bin", data);
  const std::string archive = testing::tar_directory(scratch_ / "large", "Korvanta.app");
  const fs::path served = scratch_ / "served/large.tar.gz";
  testing::write_file(served, archive);
  const std::string signature = key_.sign(archive, "version:0.3.0");
  ASSERT_GT(archive.size(), 65'000'000u);

  struct Case {
    std::string name;
    json route;
    double most_sent;  // the bytes the server may write, as a multiple of the archive's; 0: any
    std::size_t requests;  // at least; a slow machine may hit the stall limit once more
  };
  const std::vector<Case> cases = {
      {"drops every 16 MiB, resumed by range",
       {{"body_file", served.string()}, {"ranges", true}, {"headers", {{"ETag", "\"large-1\""}}}, {"drop_every", 16 * MiB}},
       1.1, (archive.size() + 16 * MiB - 1) / (16 * MiB)},
      {"ignores Range, drops once: fetched again whole",
       {{"body_file", served.string()}, {"headers", {{"ETag", "\"large-1\""}}},
        {"sequence", {{{"drop_every", 40 * MiB}}, json::object()}}},
       0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(bundle_);
    testing::write_file(bundle_ / "Contents/MacOS/korvanta", "#!/bin/sh\necho old\n");
    testing::write_file(bundle_ / "Contents/Info.plist", testing::info_plist("korvanta", "0.2.1"));
    const auto before = server_.requests().size();
    server_.set_routes({{"/large.tar.gz", c.route}});
    Progress progress;
    auto r = install(update_for("/large.tar.gz", signature), progress);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(testing::read_file(bundle_ / "Contents/Resources/data.bin"), data);
    std::uint64_t counted = 0;
    for (const auto& [n, total] : progress.chunks) {
      counted += n;
      EXPECT_EQ(total, std::optional<std::uint64_t>(archive.size()));
    }
    EXPECT_EQ(counted, archive.size());

    // The server notes what it wrote once an answer is over: wait for all of them.
    const std::size_t asked = server_.requests().size() - before;
    EXPECT_GE(asked, c.requests);
    std::vector<json> answers;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((answers = server_.answers()).size() < server_.requests().size() &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::uint64_t sent = 0;
    for (std::size_t i = answers.size() - asked; i < answers.size(); ++i) sent += answers[i]["sent"].get<std::uint64_t>();
    if (c.most_sent > 0) {
      EXPECT_LE(static_cast<double>(sent), c.most_sent * static_cast<double>(archive.size()));
    }
  }
}

TEST_F(DownloadInstallTest, UnreachableServerGivesTheClientsSendError) {
  AvailableUpdate u = update_for("/k.tar.gz", "");
  u.download_url = "https://127.0.0.1:1/k.tar.gz";
  Progress progress;
  auto r = install(u, progress);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "error sending request for url (https://127.0.0.1:1/k.tar.gz)");
  EXPECT_EQ(snapshot(bundle_), old_);
}

}  // namespace
}  // namespace korvanta::updater

namespace korvanta::updater {
namespace {

// A URL of the server's with a user, a password and a query, none of which the log may hold.
std::string with_secrets(const std::string& url) {
  const auto authority = url.find("://") + 3;
  return url.substr(0, authority) + "someone:URLSECRET@" + url.substr(authority) + "?token=QUERYSECRET#FRAGSECRET";
}

TEST_F(DownloadInstallTest, TheLogTellsEachStepTheDownloadsAndTheErrorsAndHoldsNoSecret) {
  const fs::path file = scratch_ / "state/korvanta/update.log";
  log_ = UpdateLog::in_file(file);
  // The first proxy cannot be reached, then none is used; the proxy's credentials stay out of the log.
  proxies_ = [](const std::string&) -> Result<std::vector<std::string>> {
    return std::vector<std::string>{"http://puser:PROXYSECRET@127.0.0.1:1", "direct://"};
  };
  // The patch is not there: the archive is fetched instead, its first answer cut off halfway, then
  // resumed from there.
  const std::size_t half = archive_.size() / 2;
  server_.set_routes({{"/k.tar.gz",
                       {{"body_file", archive_file_.string()},
                        {"ranges", true},
                        {"headers", {{"ETag", "\"k-1\""}}},
                        {"sequence", {{{"drop_every", half}}, json::object()}}}}});
  AvailableUpdate u = update_for("/k.tar.gz", key_.sign(archive_, "timestamp:1\tversion:0.3.0"));
  u.download_url = with_secrets(u.download_url);
  u.patch = PatchOffer{"0.2.1", with_secrets(server_.url("/k.patch")), "unused", std::nullopt};
  Progress progress;
  auto installed = install(u, progress);
  ASSERT_TRUE(installed.ok()) << installed.error().message;

  // A server that cannot be reached: the error's kind and text, as the caller gets them.
  u.download_url = "https://127.0.0.1:1/k.tar.gz?token=QUERYSECRET";
  u.patch.reset();
  auto failed = install(u, progress);
  ASSERT_FALSE(failed.ok());

  const std::string text = testing::read_file(file);
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
  EXPECT_EQ(text.find("someone"), std::string::npos) << text;
  EXPECT_EQ(text.find("puser"), std::string::npos) << text;

  const std::string origin = server_.url("");
  const std::string stamp = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z )" + std::to_string(getpid()) + " ";
  const std::string ms = R"(ms=\d+ )";
  auto quoted = [](std::string t) {
    std::string out;
    for (char c : t) {
      if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out += '\\';
      out += c;
    }
    return out;
  };
  const std::vector<std::string> expected = {
      "step-started name=download-patch",
      "step-ended name=download-patch " + ms + "result=failed kind=other text=\"`Download request failed with status: "
                                               "404 Not Found`\"",
      "fell-back-to-archive kind=other reason=\"`Download request failed with status: 404 Not Found`\"",
      "step-started name=download-archive",
      "resumed url=" + quoted(origin) + "/k\\.tar\\.gz from=" + std::to_string(half) + " kind=\\w+ after=.*",
      "step-ended name=download-archive " + ms + "result=ok",
      "fetched what=archive bytes=" + std::to_string(archive_.size()) + " url=" + quoted(origin) + "/k\\.tar\\.gz",
      "step-started name=verify",
      "step-ended name=verify " + ms + "result=ok",
      "step-started name=unpack",
      "step-ended name=unpack " + ms + "result=ok",
      "step-started name=check-bundle",
      "step-ended name=check-bundle " + ms + "result=ok",
      "step-started name=replace",
      "step-ended name=replace " + ms + "result=ok",
      "step-started name=download-archive",
      "step-ended name=download-archive " + ms + "result=failed kind=" +
          std::string(error_kind_name(failed.error().kind)) + " text=\"" +
          quoted(redact_text(failed.error().message)) + "\"",
  };
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), expected.size()) << text;
  for (std::size_t i = 0; i < expected.size(); ++i)
    EXPECT_TRUE(std::regex_match(lines[i], std::regex(stamp + expected[i]))) << lines[i] << "\n  " << expected[i];
  EXPECT_EQ(failed.error().message, "error sending request for url (https://127.0.0.1:1/k.tar.gz?token=QUERYSECRET)");
}

}  // namespace
}  // namespace korvanta::updater
