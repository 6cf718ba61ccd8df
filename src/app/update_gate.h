#pragma once
// One update flow at a time. The silent checks (at start-up and while the program runs) and the menu
// command all pass this gate:
//   - a silent check that falls due while a flow runs (a check, an offer, a download, a hand-over) is
//     skipped;
//   - a check from the menu while a flow is still checking makes that flow answer as one from the menu
//     (its failure, "up to date", or an offer a silent check would hold back); while an offer, a download
//     or a hand-over is under way, what is on screen already answers it.
// It also remembers the versions the person declined in this run, which the silent checks do not offer
// again (a newer version they do).

#include <mutex>
#include <set>
#include <string>

namespace korvanta {

class UpdateFlowGate {
 public:
  // True when the caller is to run a flow now (`manual` for one from the menu); false when one runs.
  bool enter(bool manual);

  // Asked by the running flow once its check is done: whether it is to answer as a flow from the menu.
  bool asked_by_person();

  // The flow offers a version: from here to its end, checks from the menu are answered by what it shows.
  void offering();

  // The flow ends. True instead when a person asked for a check after the flow last looked and before it
  // offered anything: the caller then runs the flow again, as one from the menu, still inside the gate.
  bool leave();

  // Whether a flow runs.
  bool running() const;

  // The flow never started (its thread could not be started): the gate is open again.
  void abandon();

  bool declined_before(const std::string& version) const;
  void declined(const std::string& version);

 private:
  enum class Stage { Idle, Checking, Offering };
  mutable std::mutex mutex_;
  Stage stage_ = Stage::Idle;
  bool asked_ = false;   // a person asked for this flow, or for a check while it was checking
  bool looked_ = false;  // the flow has seen `asked_` as it is now
  std::set<std::string> declined_;
};

}  // namespace korvanta
