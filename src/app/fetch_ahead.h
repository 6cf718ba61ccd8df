#pragma once
// Fetching an update ahead of the offer: a silent check that finds a version it would offer, on a network
// that is not metered, fetches it (the patch from the running version where the manifest has one, else the
// archive), verifies, unpacks and checks it, and makes it durable in its working folder beside the bundle,
// on a thread of its own at a low processor and disk priority ("korvanta-ahead"); only then is the offer
// shown, and "Yes" swaps and restarts without a download. Nothing is visible while it runs.
//
// It does not happen (the offer comes first, the download after "Yes", as without it) when the build turns
// it off (KORVANTA_FETCH_AHEAD), the network is metered, the disk has less room than the installation
// needs, or the fetch fails. A "Yes" while the fetch runs joins it (never a second download). A staged
// version stays for the run when the person says "No"; at the next start it waits until the first check
// answers: used when it is still the version to offer and its files are as they were staged, removed
// otherwise. A fetch the program ended during continues at the next start where it stopped.

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "common/result.h"
#include "updater/install/staged_update.h"
#include "updater/update_service.h"

namespace korvanta {

class FetchAhead {
 public:
  struct Ports {
    // The build setting: false turns fetching ahead off.
    bool enabled = true;
    // Whether the platform says the network is metered.
    std::function<bool()> metered;
    // Fetches and stages (UpdateService::stage_ahead), in the leftover folder when there is one.
    std::function<Result<updater::StagedUpdate>(const updater::AvailableUpdate&, const updater::ChunkCallback&,
                                                const updater::StepCallback&, std::function<bool()> stopped,
                                                std::optional<updater::WorkingFolder> leftover)>
        stage;
    // What earlier runs left (updater::take_fetched_ahead for this bundle): the one for `version`, or none.
    std::function<std::optional<updater::FetchedAheadLeftover>(const std::optional<std::string>& version)> leftovers;
    // Called on the fetch's thread once it has ended (staged, or failed: the offer then comes first); not
    // for a fetch that was stopped.
    std::function<void(const updater::AvailableUpdate&)> finished;
    // Starts the fetch's thread (a detached thread, in the program); false when it could not be started.
    std::function<bool(std::function<void()>)> start_thread;
  };

  enum class Answer {
    OfferNow,  // not fetched ahead: the offer comes at once, the download after "Yes"
    Later,     // a fetch runs for it: `finished` comes when it has ended
    Staged,    // staged already: offer it now, "Yes" needs no download
  };

  explicit FetchAhead(Ports ports);
  // Stops a fetch that runs and waits for its thread.
  ~FetchAhead();
  FetchAhead(const FetchAhead&) = delete;
  FetchAhead& operator=(const FetchAhead&) = delete;

  // The check's first answer in this run decides what earlier runs left: kept for the version it found,
  // removed otherwise. Later answers do nothing. A failed check is no answer.
  void check_answered(const std::optional<updater::AvailableUpdate>& update);

  // A silent check found `update` and would offer it.
  Answer begin(const updater::AvailableUpdate& update);

  // Whether "Yes" to this version needs no download.
  bool staged(const std::string& version) const;

  // "Yes": the staged installation of this version, reaching it first when a fetch for it runs (its
  // progress then goes to `on_chunk`, and the fetch's thread gets its normal priority back) or an earlier
  // run left a partial download of it. None: nothing was fetched ahead for it (or the fetch failed), and
  // the caller downloads as without it.
  std::optional<updater::StagedUpdate> take(const updater::AvailableUpdate& update,
                                            const updater::ChunkCallback& on_chunk);

  // The program ends: a fetch that runs stops at its next piece; its bytes wait for the next start.
  void stop();

 private:
  enum class State { Idle, Fetching, Staged, Failed };
  void fetch(const updater::AvailableUpdate& update);
  std::optional<updater::WorkingFolder> leftover_for(const std::string& version);

  Ports ports_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  State state_ = State::Idle;
  std::string version_;  // of the fetch or the staged update
  std::optional<updater::StagedUpdate> staged_;
  bool answered_ = false;                              // the first check's answer has been seen
  std::optional<updater::FetchedAheadLeftover> leftover_;  // an earlier run's, for the version found
  bool thread_running_ = false;
  pid_t thread_ = 0;
  updater::ChunkCallback relay_;  // a person waits: the fetch's progress goes here
  std::uint64_t received_ = 0;    // of the fetch under way
  std::optional<std::uint64_t> total_;
  std::atomic<bool> stopping_{false};
};

}  // namespace korvanta
