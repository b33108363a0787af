/*
 * Counts the requests inside under one mutex; the last one to leave after any request asked for a
 * restart closes the gate for good.
 */
#include "management/edit_gate.h"

namespace management {

bool EditGate::Enter() {
  std::lock_guard lock(mu_);
  if (restarting_)
    return false;
  ++inside_;
  return true;
}

bool EditGate::Leave(bool changed) {
  std::lock_guard lock(mu_);
  changed_ = changed_ || changed;
  if (--inside_ > 0 || !changed_)
    return false;
  restarting_ = true;
  return true;
}

}  // namespace management
