// A download that breaks is taken up again from the bytes on disk, against the real loopback server made
// to drop its connections: which requests are sent (Range and If-Range), when the download starts over,
// and that the file, its hash and the progress always describe the whole file once. And a file that goes
// on past its bounds is cut off there, however the server hides its length.

#include <gtest/gtest.h>

#include "install_fixtures.h"
#include "support/crypto_ready.h"
#include "support/https_server.h"
#include "updater/fetch/archive_download.h"

namespace korvanta::updater {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using testing::kMiB;

class ResumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::write_file(first_, testing::random_bytes(3 * kMiB + 123, 1));
    testing::write_file(second_, testing::random_bytes(2 * kMiB + 7, 2));
    testing::write_file(short_, "short");
  }

  struct Outcome {
    Result<DownloadedArchive> result;
    std::uint64_t counted = 0;                        // the sum of the pieces on_chunk was given
    std::vector<std::optional<std::uint64_t>> totals;  // the totals it was given, in order
    int finished = 0;
  };

  Outcome download(const ResumeOptions& resume = {3, std::chrono::milliseconds(10)}, const SizeBounds& size = {}) {
    HttpOptions options;
    options.extra_ca_file = server_.ca_file();
    // Long enough for a TLS handshake and the head under ThreadSanitizer on a busy machine (a transfer's
    // first second counts towards it too), short enough for the stalls the tests make.
    options.stall_timeout = std::chrono::seconds(5);
    Outcome out{make_error("not run"), 0, {}, 0};
    fs::remove(target_);
    out.result = download_archive(
        server_.url("/file"), {}, options, target_,
        [&](std::size_t n, std::optional<std::uint64_t> total) {
          out.counted += n;
          if (out.totals.empty() || out.totals.back() != total) out.totals.push_back(total);
        },
        [&] { ++out.finished; }, size, resume);
    return out;
  }

  // "Range | If-Range" of each request the server saw, "-" for an absent header.
  std::vector<std::string> conditions() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) {
      const auto& h = r["headers"];
      out.push_back(h.value("Range", "-") + " | " + h.value("If-Range", "-"));
    }
    return out;
  }

  void expect_whole(const Outcome& out, const fs::path& served) {
    ASSERT_TRUE(out.result.ok()) << out.result.error().message;
    const std::string bytes = testing::read_file(served);
    EXPECT_EQ(testing::read_file(target_), bytes);
    EXPECT_EQ(out.result->digest, blake2b512(bytes));
    EXPECT_EQ(out.result->size, bytes.size());
    EXPECT_EQ(out.counted, bytes.size());
    EXPECT_EQ(out.finished, 1);
  }

  testing::ScratchDir scratch_;
  fs::path first_ = scratch_ / "first.bin", second_ = scratch_ / "second.bin", short_ = scratch_ / "short.bin", target_ = scratch_ / "download";
  testing::HttpsServer server_;
};

TEST_F(ResumeTest, ABrokenTransferContinuesWhereTheFileEndsWhenTheServerNamesAStrongValidator) {
  const std::string old_date = "Tue, 01 Jun 2021 10:00:00 GMT";
  struct Case {
    std::string name;
    json headers;
    std::string if_range;
  };
  const std::vector<Case> cases = {
      {"strong ETag", {{"ETag", "\"v1\""}, {"Last-Modified", old_date}}, "\"v1\""},
      {"Last-Modified well before Date", {{"Last-Modified", old_date}}, old_date},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.set_routes({{"/file", {{"body_file", first_.string()}, {"headers", c.headers}, {"ranges", true},
                                   {"drop_every", kMiB}}}});
    const auto seen = server_.requests().size();
    auto out = download();
    expect_whole(out, first_);
    // The total is the whole file's, also while ranges arrive.
    EXPECT_EQ(out.totals, std::vector<std::optional<std::uint64_t>>{fs::file_size(first_)});
    const auto all = conditions();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(seen), all.end()),
              (std::vector<std::string>{"- | -", "bytes=1048576- | " + c.if_range,
                                        "bytes=2097152- | " + c.if_range, "bytes=3145728- | " + c.if_range}));
  }
}

TEST_F(ResumeTest, WithoutAStrongValidatorOrWithAnAnswerForTheWholeFileTheDownloadStartsOver) {
  const std::string now_date = "Wed, 02 Jun 2021 10:00:00 GMT";
  struct Case {
    std::string name;
    json first_answer;  // dropped after 1 MiB; the second answer is whole
    json second_answer;
    std::string second_request;
    fs::path result;
  };
  const json dropped = {{"drop_every", kMiB}, {"ranges", true}};
  auto with = [](json route, json more) {
    route.update(more);
    return route;
  };
  const std::vector<Case> cases = {
      {"weak ETag (a date beside it does not count)",
       with(dropped, {{"headers", {{"ETag", "W/\"v1\""}, {"Last-Modified", "Tue, 01 Jun 2021 10:00:00 GMT"}}}}),
       {{"drop_every", nullptr}}, "- | -", first_},
      {"Last-Modified in the second of Date",
       with(dropped, {{"headers", {{"Last-Modified", now_date}, {"Date", now_date}}}}), {{"drop_every", nullptr}},
       "- | -", first_},
      {"no validator", dropped, {{"drop_every", nullptr}}, "- | -", first_},
      {"a server that ignores Range", with(dropped, {{"ranges", false}, {"headers", {{"ETag", "\"v1\""}}}}),
       {{"drop_every", nullptr}}, "bytes=1048576- | \"v1\"", first_},
      {"the file changed (If-Range no longer matches)", with(dropped, {{"headers", {{"ETag", "\"v1\""}}}}),
       {{"drop_every", nullptr}, {"body_file", second_.string()}, {"headers", {{"ETag", "\"v2\""}}}},
       "bytes=1048576- | \"v1\"", second_},
      {"the file got shorter than what was written (416)",
       with(dropped, {{"headers", {{"ETag", "\"v1\""}}}, {"body_file", second_.string()}, {"drop_every", 2 * kMiB + 5}}),
       {{"drop_every", nullptr}, {"body_file", short_.string()}}, "bytes=2097157- | \"v1\"", short_},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json first = with({{"body_file", first_.string()}}, c.first_answer);
    json second = with(first, c.second_answer);
    second.erase("drop_every");
    server_.set_routes({{"/file", {{"sequence", {first, second}}}}});
    const auto seen = server_.requests().size();
    auto out = download();
    const auto all = conditions();
    ASSERT_GT(all.size(), seen + 1);
    EXPECT_EQ(all[seen], "- | -");
    EXPECT_EQ(all[seen + 1], c.second_request);
    if (c.result == short_) {
      // After the 416 the file is asked for whole, and it is what the server now has; the progress
      // had counted more than that already.
      EXPECT_EQ(all.back(), "- | -");
      ASSERT_TRUE(out.result.ok()) << out.result.error().message;
      EXPECT_EQ(testing::read_file(target_), "short");
      EXPECT_EQ(out.result->digest, blake2b512("short"));
    } else {
      expect_whole(out, c.result);
    }
  }
}

TEST_F(ResumeTest, ADownloadThatGetsNoFurtherEndsWithTheLastErrorAfterPausesThatGrow) {
  // Every answer breaks after the same 100 bytes and names no validator: each try starts over and
  // adds nothing new.
  server_.set_routes({{"/file", {{"body_file", first_.string()}, {"break_after", 100}}}});
  auto out = download({3, std::chrono::milliseconds(100)});
  ASSERT_FALSE(out.result.ok());
  EXPECT_EQ(out.result.error().message, "request or response body error");
  EXPECT_EQ(out.finished, 0);
  EXPECT_EQ(out.counted, 100u);
  // The first try, one that got 100 bytes further, then three in a row that added nothing.
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 5u);
  for (std::size_t i = 1; i < requests.size(); ++i) {
    const double gap = requests[i]["time"].get<double>() - requests[i - 1]["time"].get<double>();
    EXPECT_GE(gap, 0.1 * (1 << (i - 1)) * 0.99) << "pause before request " << i;
  }

  // A transfer that stalls is taken up again like one that broke.
  server_.set_routes({{"/file", {{"sequence", {{{"stall_after", kMiB}}, json::object()}},
                                 {"body_file", first_.string()}, {"ranges", true},
                                 {"headers", {{"ETag", "\"v1\""}}}}}});
  expect_whole(download(), first_);
  EXPECT_EQ(conditions().back(), "bytes=1048576- | \"v1\"");

  // Nothing answering at all ends at once, as before.
  HttpOptions options;
  auto refused = download_archive("https://127.0.0.1:1/file", {}, options, scratch_ / "other", {}, {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "error sending request for url (https://127.0.0.1:1/file)");
}

TEST_F(ResumeTest, AFileIsNeverWrittenPastTheSmallerOfTheAnnouncedSizeAndTheLimit) {
  // first_ is 3 MiB and a little more.
  const std::string past_announced = "The download is larger than the 1048576 bytes that the update manifest announced, so it was stopped";
  const std::string past_limit = "The download is larger than 2.0 MiB, the most this version accepts, so it was stopped";
  struct Case {
    std::string name;
    json route;  // over the file served whole
    SizeBounds size;
    std::string message;
    std::uint64_t most;
  };
  const json resumable = {{"ranges", true}, {"headers", {{"ETag", "\"v1\""}}}, {"drop_every", kMiB}};
  auto with = [](json route, json more) {
    route.update(more);
    return route;
  };
  const std::vector<Case> cases = {
      {"longer than announced, and its Content-Length says so", json::object(), {kMiB, 8 * kMiB}, past_announced, kMiB},
      {"longer than announced, the body ended by closing", {{"no_length", true}}, {kMiB, 8 * kMiB}, past_announced, kMiB},
      {"longer than announced, in chunks", {{"chunked", true}}, {kMiB, 8 * kMiB}, past_announced, kMiB},
      {"no size announced, a body without end", {{"endless", true}}, {std::nullopt, 2 * kMiB}, past_limit, 2 * kMiB},
      {"announced larger than the limit", {{"chunked", true}}, {8 * kMiB, 2 * kMiB}, past_limit, 2 * kMiB},
      // No answer names the whole length, each brings 1 MiB: only the bytes on disk tell.
      {"resumed in chunks, past the announced size only together",
       with(resumable, {{"chunked", true}}), {2 * kMiB + kMiB / 2, 8 * kMiB},
       "The download is larger than the 2621440 bytes that the update manifest announced, so it was stopped",
       2 * kMiB + kMiB / 2},
      {"resumed: the range's Content-Range names a length past the limit",
       with(resumable, {{"sequence", {{{"chunked", true}}, {{"chunked", false}}}}}), {std::nullopt, 2 * kMiB},
       past_limit, 2 * kMiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.set_routes({{"/file", with({{"body_file", first_.string()}}, c.route)}});
    const auto seen = server_.requests().size();
    auto out = download({3, std::chrono::milliseconds(10)}, c.size);
    ASSERT_FALSE(out.result.ok());
    EXPECT_EQ(out.result.error().message, c.message);
    EXPECT_LE(fs::file_size(target_), c.most);
    EXPECT_LE(out.counted, c.most);
    EXPECT_EQ(out.finished, 0);
    if (c.route.contains("drop_every")) {
      const auto all = conditions();
      EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(seen), all.end()).back(),
                c.size.announced ? "bytes=2097152- | \"v1\"" : "bytes=1048576- | \"v1\"");
    }
  }

  // Within its bounds, and without a length of its own, the file arrives whole; its progress counts
  // against the announced size.
  for (const char* form : {"no_length", "chunked"}) {
    SCOPED_TRACE(form);
    server_.set_routes({{"/file", {{"body_file", first_.string()}, {form, true}}}});
    const std::uint64_t size = fs::file_size(first_);
    auto out = download({3, std::chrono::milliseconds(10)}, {size, size});
    expect_whole(out, first_);
    EXPECT_EQ(out.totals, std::vector<std::optional<std::uint64_t>>{size});
  }
}

TEST(RangeValidatorTest, StrongETagElseAStrongDate) {
  using Headers = std::map<std::string, std::string>;
  const std::string lm = "Tue, 01 Jun 2021 10:00:00 GMT";
  EXPECT_EQ(range_validator(Headers{{"etag", "\"a\""}, {"last-modified", lm}}), "\"a\"");
  EXPECT_EQ(range_validator(Headers{{"etag", "W/\"a\""}, {"last-modified", lm}}), std::nullopt);
  EXPECT_EQ(range_validator(Headers{{"last-modified", lm}}), lm);
  EXPECT_EQ(range_validator(Headers{{"last-modified", lm}, {"date", "Tue, 01 Jun 2021 10:00:01 GMT"}}), lm);
  EXPECT_EQ(range_validator(Headers{{"last-modified", lm}, {"date", lm}}), std::nullopt);
  EXPECT_EQ(range_validator(Headers{}), std::nullopt);
}

}  // namespace
// Across runs: a run that ended during the download left the file and its validator; the next one hashes
// what is there again and asks only for the rest, or begins anew where what was left cannot be trusted.
TEST_F(ResumeTest, AcrossRunsTheNextRunContinuesTheFileAnEarlierOneLeftWhenItsValidatorStillHolds) {
  const std::string bytes = testing::read_file(first_);
  const std::string url = server_.url("/file");
  struct Case {
    std::string name;
    std::string left;                      // the partial file the earlier run left
    std::optional<std::string> validator;  // the validator file beside it ("<url>\n<validator>\n"), if any
    std::string request;                   // "Range | If-Range" of the first request
  };
  const std::string half = bytes.substr(0, kMiB + 17);
  const std::vector<Case> cases = {
      {"its validator", half, url + "\n\"v1\"\n", "bytes=1048593- | \"v1\""},
      {"no validator: begun anew", half, std::nullopt, "- | -"},
      {"a validator for another address: begun anew", half, "https://elsewhere.example/file\n\"v1\"\n", "- | -"},
      {"the file changed on the server meanwhile (If-Range fails): begun anew", half,
       url + "\n\"v0\"\n", "bytes=1048593- | \"v0\""},
  };
  const ResumeOptions resume{3, std::chrono::milliseconds(10)};
  DownloadControl across;
  across.across_runs = true;
  HttpOptions options;
  options.extra_ca_file = server_.ca_file();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.set_routes({{"/file", {{"body_file", first_.string()}, {"headers", {{"ETag", "\"v1\""}}}, {"ranges", true}}}});
    testing::write_file(target_, c.left);
    fs::remove(validator_file(target_));
    if (c.validator) testing::write_file(validator_file(target_), *c.validator);
    const auto seen = server_.requests().size();
    std::uint64_t counted = 0;
    auto result = download_archive(url, {}, options, target_,
                                   [&](std::size_t n, std::optional<std::uint64_t>) { counted += n; }, {}, {}, resume,
                                   across);
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(result->digest, blake2b512(bytes));
    EXPECT_EQ(testing::read_file(target_), bytes);
    EXPECT_EQ(counted, bytes.size());
    EXPECT_FALSE(fs::exists(validator_file(target_))) << "kept after the file was complete";
    EXPECT_EQ(conditions().at(seen), c.request);
  }
}

TEST_F(ResumeTest, AcrossRunsAStoppedDownloadKeepsItsBytesAndValidatorForTheNextRun) {
  server_.set_routes({{"/file", {{"body_file", first_.string()}, {"headers", {{"ETag", "\"v1\""}}}, {"ranges", true},
                                 {"drop_every", kMiB}}}});
  const ResumeOptions resume{3, std::chrono::milliseconds(10)};
  DownloadControl across;
  across.across_runs = true;
  std::uint64_t counted = 0;
  across.stopped = [&] { return counted >= kMiB; };  // the program ends once a MiB is in
  HttpOptions options;
  options.extra_ca_file = server_.ca_file();
  const std::string url = server_.url("/file");
  fs::remove(target_);
  auto stopped = download_archive(url, {}, options, target_,
                                  [&](std::size_t n, std::optional<std::uint64_t>) { counted += n; }, {}, {}, resume,
                                  across);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().kind, ErrorKind::Cancelled);
  EXPECT_EQ(fs::file_size(target_), kMiB);
  EXPECT_EQ(testing::read_file(validator_file(target_)), url + "\n\"v1\"\n");

  across.stopped = nullptr;
  auto resumed = download_archive(url, {}, options, target_, {}, {}, {}, resume, across);
  ASSERT_TRUE(resumed.ok()) << resumed.error().message;
  EXPECT_EQ(resumed->digest, blake2b512(testing::read_file(first_)));
}

}  // namespace korvanta::updater
