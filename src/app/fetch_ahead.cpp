#include "app/fetch_ahead.h"

#include <utility>

#include "system/thread_priority.h"

namespace korvanta {

FetchAhead::FetchAhead(Ports ports) : ports_(std::move(ports)) {}

FetchAhead::~FetchAhead() {
  stop();
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return !thread_running_; });
}

void FetchAhead::check_answered(const std::optional<updater::AvailableUpdate>& update) {
  {
    std::lock_guard lock(mutex_);
    if (answered_) return;
    answered_ = true;
  }
  if (!ports_.leftovers) return;
  auto found = ports_.leftovers(update ? std::optional<std::string>(update->version) : std::nullopt);
  if (!found || !update) return;
  if (!found->record.staged) {
    // A download the program ended during: the fetch for this version continues it.
    std::lock_guard lock(mutex_);
    leftover_.emplace(std::move(*found));
    return;
  }
  // A file changed since it was staged: stage again, never install it.
  if (!updater::staged_tree_unchanged(*found)) {
    found->folder.remove();
    return;
  }
  updater::StagedUpdate staged{std::move(found->folder), update->install_location, found->record.version,
                               found->record.root_mode, found->record.for_administrator, found->record.signature};
  std::lock_guard lock(mutex_);
  if (state_ != State::Idle) return;  // the folder goes with `staged`
  state_ = State::Staged;
  version_ = staged.version;
  staged_.emplace(std::move(staged));
}

std::optional<updater::WorkingFolder> FetchAhead::leftover_for(const std::string& version) {
  if (!leftover_) return std::nullopt;
  updater::FetchedAheadLeftover left{std::move(leftover_->folder), std::move(leftover_->record)};
  leftover_.reset();
  if (left.record.version != version) {
    left.folder.remove();
    return std::nullopt;
  }
  return std::optional<updater::WorkingFolder>(std::move(left.folder));
}

FetchAhead::Answer FetchAhead::begin(const updater::AvailableUpdate& update) {
  if (!ports_.enabled || stopping_) return Answer::OfferNow;
  {
    std::lock_guard lock(mutex_);
    if (state_ == State::Fetching) return version_ == update.version ? Answer::Later : Answer::OfferNow;
    if (state_ == State::Staged && version_ == update.version) return Answer::Staged;
    if (state_ == State::Failed && version_ == update.version) return Answer::OfferNow;
  }
  if (ports_.metered && ports_.metered()) return Answer::OfferNow;

  std::optional<updater::StagedUpdate> superseded;
  {
    std::lock_guard lock(mutex_);
    if (state_ == State::Fetching) return Answer::OfferNow;  // begun meanwhile
    if (state_ == State::Staged && staged_) superseded.emplace(std::move(*staged_));  // an older version: it goes
    staged_.reset();
    state_ = State::Fetching;
    version_ = update.version;
    thread_running_ = true;
    received_ = 0;
    total_.reset();
  }
  superseded.reset();
  const bool started = ports_.start_thread && ports_.start_thread([this, update] { fetch(update); });
  if (started) return Answer::Later;
  std::lock_guard lock(mutex_);
  state_ = State::Idle;
  thread_running_ = false;
  changed_.notify_all();
  return Answer::OfferNow;
}

void FetchAhead::fetch(const updater::AvailableUpdate& update) {
  // Nobody waits for this: the processor and the disk go to the chart first. The unpacker's threads,
  // started from here, inherit it.
  system::lower_current_thread_priority();
  std::unique_lock taking(mutex_);
  thread_ = system::current_thread_id();
  std::optional<updater::WorkingFolder> leftover = leftover_for(update.version);
  taking.unlock();
  auto on_chunk = [this](std::size_t size, std::optional<std::uint64_t> total) {
    updater::ChunkCallback relay;
    {
      std::lock_guard lock(mutex_);
      received_ += size;
      total_ = total;
      relay = relay_;
    }
    if (relay) relay(size, total);
  };
  auto staged = ports_.stage(update, on_chunk, {}, [this] { return stopping_.load(); }, std::move(leftover));
  const bool stopped = !staged && staged.error().kind == ErrorKind::Cancelled && stopping_;
  {
    std::lock_guard lock(mutex_);
    thread_ = 0;
    if (staged) {
      state_ = State::Staged;
      staged_.emplace(std::move(*staged));
    } else {
      state_ = stopped ? State::Idle : State::Failed;
    }
    changed_.notify_all();
  }
  if (!stopped && ports_.finished) ports_.finished(update);
  std::lock_guard lock(mutex_);
  thread_running_ = false;
  changed_.notify_all();
}

bool FetchAhead::staged(const std::string& version) const {
  std::lock_guard lock(mutex_);
  return state_ == State::Staged && version_ == version;
}

std::optional<updater::StagedUpdate> FetchAhead::take(const updater::AvailableUpdate& update,
                                                      const updater::ChunkCallback& on_chunk) {
  std::unique_lock lock(mutex_);
  if (state_ == State::Fetching && version_ == update.version) {
    // A person waits now: the progress so far, then every piece as it comes, at the normal priority. The
    // callback runs without the lock, as it does on the fetch's thread: what it calls may take locks of its
    // own, which the fetch's thread may hold when it reports a piece.
    const std::uint64_t so_far = received_;
    const std::optional<std::uint64_t> total = total_;
    relay_ = on_chunk;
    if (thread_ != 0) system::restore_thread_priority(thread_);
    lock.unlock();
    if (on_chunk && so_far > 0) on_chunk(static_cast<std::size_t>(so_far), total);
    lock.lock();
    changed_.wait(lock, [this] { return state_ != State::Fetching; });
    relay_ = nullptr;
  }
  if (state_ == State::Staged && version_ == update.version && staged_) {
    std::optional<updater::StagedUpdate> staged(std::move(*staged_));
    staged_.reset();
    state_ = State::Idle;
    return staged;
  }
  // A download an earlier run left for this version is continued, in the foreground.
  auto leftover = leftover_for(update.version);
  lock.unlock();
  if (!leftover) return std::nullopt;
  auto staged = ports_.stage(update, on_chunk, {}, [this] { return stopping_.load(); }, std::move(leftover));
  if (!staged) return std::nullopt;
  return std::move(*staged);
}

void FetchAhead::stop() { stopping_ = true; }

}  // namespace korvanta
