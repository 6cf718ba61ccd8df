// The fetch ahead with its ports scripted: when it begins, what "Yes" finds (the staged update, or the
// running fetch joined with its progress, never a second fetch), a failure and a stop, and what an earlier
// run left.

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "app/fetch_ahead.h"
#include "support/scratch.h"

namespace korvanta {
namespace {

namespace fs = std::filesystem;
using updater::AvailableUpdate;
using updater::StagedUpdate;

// The fetch runs on a thread of its own and meets the test under mutex_ and changed_. The stage
// port counts itself in stages_, reports its first piece and then blocks until go_ is set or the
// fetch is stopped, so a test can act while the fetch is surely under way. finished_ collects the
// versions whose fetch came to an end.
class FetchAheadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(location() / "Contents");
    update_.version = "0.3.0";
    update_.install_location = location().string();
  }
  // Members are destroyed in reverse order, so without this the mutex, the condition variable and
  // finished_ would go before ahead_, while the fetch's thread may still be using them.
  void TearDown() override { ahead_.reset(); }

  fs::path location() const { return scratch_ / "Korvanta.app"; }

  // The fetch ahead with a stage port that, once let go, reports two pieces and stages (or fails).
  FetchAhead& make(bool enabled = true, bool metered = false) {
    FetchAhead::Ports ports;
    ports.enabled = enabled;
    ports.metered = [metered] { return metered; };
    ports.stage = [this](const AvailableUpdate& u, const updater::ChunkCallback& on_chunk, const updater::StepCallback&,
                         std::function<bool()> stopped,
                         std::optional<updater::WorkingFolder> leftover) -> Result<StagedUpdate> {
      std::unique_lock lock(mutex_);
      ++stages_;
      leftover_given_ = leftover.has_value();
      on_chunk(100, 400);
      changed_.notify_all();
      // The wait gives up mutex_, which lets the test in. The condition is looked at again after a
      // notification, so a stop needs one from the test too: stopping does not signal changed_ by
      // itself.
      changed_.wait(lock, [&] { return go_ || stopped(); });
      if (stopped()) return make_error("The download was stopped", ErrorKind::Cancelled);
      // Whoever receives the second piece may take mutex_, as the callback calling let_go does, so
      // it must not be held here.
      lock.unlock();
      on_chunk(300, 400);
      if (!succeed_) return make_error("broken");
      // The folder's lock goes with its object, so a leftover is moved on into the staged update
      // and a new folder is made only without one.
      auto folder = leftover ? std::move(*leftover) : updater::WorkingFolder::create(location()).value();
      return StagedUpdate{std::move(folder), location(), u.version, 0755, false, "sig"};
    };
    ports.finished = [this](const AvailableUpdate& u) {
      std::lock_guard lock(mutex_);
      finished_.push_back(u.version);
      changed_.notify_all();
    };
    // A detached thread cannot be joined by the test; its end shows through finished_ or through
    // the destruction of ahead_.
    ports.start_thread = [](std::function<void()> body) {
      std::thread(std::move(body)).detach();
      return true;
    };
    ahead_ = std::make_unique<FetchAhead>(std::move(ports));
    return *ahead_;
  }

  // Both flags change under one lock, so a port woken by go_ sees the outcome that belongs to it.
  void let_go(bool succeed = true) {
    std::lock_guard lock(mutex_);
    go_ = true;
    succeed_ = succeed;
    changed_.notify_all();
  }
  // Returns after a failed fetch as well as a staged one, but would wait forever after a stopped
  // one. Tests ask for the outcome right afterwards, so it has to be settled before finished is
  // called.
  void wait_until_finished() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !finished_.empty(); });
  }
  void wait_until_staging() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return stages_ > 0; });
  }

  testing::ScratchDir scratch_{"korvanta-fetch-ahead"};
  AvailableUpdate update_;
  std::unique_ptr<FetchAhead> ahead_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool go_ = false, succeed_ = true, leftover_given_ = false;
  int stages_ = 0;
  std::vector<std::string> finished_;
};

TEST_F(FetchAheadTest, ItBeginsOnlyWhenTheBuildAllowsItAndTheNetworkIsNotMetered) {
  struct Case {
    bool enabled, metered;
    FetchAhead::Answer answer;
  };
  for (const Case c : {Case{true, false, FetchAhead::Answer::Later}, Case{false, false, FetchAhead::Answer::OfferNow},
                       Case{true, true, FetchAhead::Answer::OfferNow}}) {
    SCOPED_TRACE(std::to_string(c.enabled) + " " + std::to_string(c.metered));
    // No fetch thread exists at this point, so the mutex is not needed. Set ahead of begin, it
    // lets the stage port pass without blocking.
    go_ = true;
    EXPECT_EQ(make(c.enabled, c.metered).begin(update_), c.answer);
    if (c.answer == FetchAhead::Answer::Later) wait_until_finished();
    // Before finished_ is cleared, so that no thread of this round can still add to it.
    ahead_.reset();
    finished_.clear();
  }
}

TEST_F(FetchAheadTest, OnceStagedTheCheckOffersItAtOnceAndYesTakesItWithoutAnotherFetch) {
  FetchAhead& ahead = make();
  EXPECT_EQ(ahead.begin(update_), FetchAhead::Answer::Later);
  EXPECT_EQ(ahead.begin(update_), FetchAhead::Answer::Later) << "a second check while it runs";
  let_go();
  wait_until_finished();
  EXPECT_EQ(finished_, std::vector<std::string>{"0.3.0"});
  EXPECT_TRUE(ahead.staged("0.3.0"));
  EXPECT_FALSE(ahead.staged("0.3.1"));
  EXPECT_EQ(ahead.begin(update_), FetchAhead::Answer::Staged);
  // An empty progress callback has to be accepted, as no piece is left to report.
  auto taken = ahead.take(update_, {});
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->version, "0.3.0");
  EXPECT_EQ(stages_, 1);
}

TEST_F(FetchAheadTest, YesWhileTheFetchRunsJoinsItWithTheProgressSoFarAndNeverFetchesTwice) {
  FetchAhead& ahead = make();
  ASSERT_EQ(ahead.begin(update_), FetchAhead::Answer::Later);
  // The port holds mutex_ from counting itself until it waits, so once this returns the piece of
  // 100 has been reported, before anybody has joined.
  wait_until_staging();
  std::vector<std::size_t> pieces;
  std::optional<StagedUpdate> taken;
  std::thread yes([&] {
    // The first call repeats the 100 reported before the join and lets the fetch go on; the second
    // brings the 300 that follow. Together they make the total of 400, so nothing is lost or
    // counted twice.
    auto joined = ahead.take(update_, [&](std::size_t n, std::optional<std::uint64_t> total) {
      EXPECT_EQ(total, 400u);
      pieces.push_back(n);
      if (pieces.size() == 1) let_go();  // the fetch goes on once the person waits
    });
    // StagedUpdate holds a WorkingFolder, whose move assignment is deleted, so the value is
    // constructed in place rather than assigned.
    if (joined) taken.emplace(std::move(*joined));
  });
  yes.join();
  ASSERT_TRUE(taken);
  EXPECT_EQ(pieces, (std::vector<std::size_t>{100, 300}));
  EXPECT_EQ(stages_, 1);
}

// A failure is remembered for the version: begin answers OfferNow instead of trying again, and
// take gives an error. stages_ staying at 1 shows that neither started another fetch.
TEST_F(FetchAheadTest, AFailedFetchLeavesTodaysOrderForItsVersion) {
  FetchAhead& ahead = make();
  ASSERT_EQ(ahead.begin(update_), FetchAhead::Answer::Later);
  let_go(false);
  wait_until_finished();
  EXPECT_EQ(ahead.begin(update_), FetchAhead::Answer::OfferNow);
  EXPECT_FALSE(ahead.staged("0.3.0"));
  EXPECT_FALSE(ahead.take(update_, {}));
  EXPECT_EQ(stages_, 1);
}

TEST_F(FetchAheadTest, AStoppedFetchEndsQuietlyAndTheProgramDoesNotWaitForItsDownload) {
  FetchAhead& ahead = make();
  ASSERT_EQ(ahead.begin(update_), FetchAhead::Answer::Later);
  wait_until_staging();
  ahead.stop();
  {
    // Taking the mutex first keeps the wake-up from being lost: the port is then either already
    // waiting or has yet to check stopped().
    std::lock_guard lock(mutex_);
    changed_.notify_all();
  }
  ahead_.reset();  // waits for the fetch's thread
  EXPECT_TRUE(finished_.empty()) << "a stopped fetch offered its version";
}

TEST_F(FetchAheadTest, APartialDownloadAnEarlierRunLeftIsGivenToTheFetchOfItsVersion) {
  // The partial folder of 0.3.0 an earlier run left, as the leftovers port finds it once the check answers.
  auto folder = updater::WorkingFolder::create(location());
  ASSERT_TRUE(folder.ok());
  const fs::path path = folder->path();
  // Held in an optional so that the port can give the folder away once; a further call finds it
  // empty and answers that nothing is left.
  std::optional<updater::WorkingFolder> kept(std::move(*folder));
  FetchAhead::Ports ports;
  ports.metered = [] { return false; };
  ports.leftovers = [&](const std::optional<std::string>& version) -> std::optional<updater::FetchedAheadLeftover> {
    EXPECT_EQ(version, std::optional<std::string>("0.3.0"));
    if (!kept) return std::nullopt;
    updater::FetchAheadRecord record;
    record.version = "0.3.0";
    updater::FetchedAheadLeftover left{std::move(*kept), record};
    kept.reset();
    return left;
  };
  // Written on the fetch's thread without the mutex. The finished port locks it afterwards and
  // wait_until_finished reads under it, so the path is visible by the time it is compared.
  std::optional<fs::path> staged_in;
  ports.stage = [&](const AvailableUpdate& u, const updater::ChunkCallback&, const updater::StepCallback&,
                    std::function<bool()>, std::optional<updater::WorkingFolder> leftover) -> Result<StagedUpdate> {
    if (!leftover) return make_error("no leftover");
    staged_in = leftover->path();
    return StagedUpdate{std::move(*leftover), location(), u.version, 0755, false, "sig"};
  };
  ports.finished = [this](const AvailableUpdate& u) {
    std::lock_guard lock(mutex_);
    finished_.push_back(u.version);
    changed_.notify_all();
  };
  ports.start_thread = [](std::function<void()> body) {
    std::thread(std::move(body)).detach();
    return true;
  };
  ahead_ = std::make_unique<FetchAhead>(std::move(ports));
  ahead_->check_answered(update_);
  ahead_->check_answered(update_);  // only the first answer decides
  ASSERT_EQ(ahead_->begin(update_), FetchAhead::Answer::Later);
  wait_until_finished();
  // The same path as before shows that the fetch went on in the folder left behind and not in a
  // new one.
  EXPECT_EQ(staged_in, path);
  EXPECT_TRUE(ahead_->staged("0.3.0"));
}

}  // namespace
}  // namespace korvanta
