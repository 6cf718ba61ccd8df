/*
 * A mutex-guarded state machine admits one flow at a time: enter() claims the idle gate,
 * asked_by_person() and offering() record progress, and leave() reopens it or requests another
 * run.
 */
#include "app/update_gate.h"

namespace korvanta {

bool UpdateFlowGate::enter(bool manual) {
  std::lock_guard lock(mutex_);
  if (stage_ == Stage::Idle) {
    stage_ = Stage::Checking;
    asked_ = manual;
    looked_ = false;
    return true;
  }
  // If the silent flow has already read asked_ as false, clearing looked_ lets leave() notice this
  // late request.
  if (manual && stage_ == Stage::Checking && !asked_) {
    asked_ = true;
    looked_ = false;
  }
  return false;
}

bool UpdateFlowGate::asked_by_person() {
  std::lock_guard lock(mutex_);
  looked_ = true;
  return asked_;
}

void UpdateFlowGate::offering() {
  std::lock_guard lock(mutex_);
  stage_ = Stage::Offering;
}

bool UpdateFlowGate::leave() {
  std::lock_guard lock(mutex_);
  // The stage stays Checking, so enter() admits no second flow before the repeat, which then reads
  // asked_ as true.
  if (stage_ == Stage::Checking && asked_ && !looked_) return true;
  stage_ = Stage::Idle;
  asked_ = false;
  return false;
}

bool UpdateFlowGate::running() const {
  std::lock_guard lock(mutex_);
  return stage_ != Stage::Idle;
}

void UpdateFlowGate::abandon() {
  std::lock_guard lock(mutex_);
  stage_ = Stage::Idle;
  asked_ = false;
}

bool UpdateFlowGate::declined_before(const std::string& version) const {
  std::lock_guard lock(mutex_);
  return declined_.count(version) != 0;
}

void UpdateFlowGate::declined(const std::string& version) {
  std::lock_guard lock(mutex_);
  // Neither leave() nor abandon() clears this set.
  declined_.insert(version);
}

}  // namespace korvanta
