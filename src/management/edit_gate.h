#pragma once

#include <mutex>
#include <stop_token>

// Ties the editing requests of one management server to the restart that ends its
// generation. Requests inside the gate finish (and answer) before the bridge restarts, and
// one restart follows the last of them; an edit that arrives once the restart has begun is
// turned away, so that no edit of an ending generation reaches the file after the next
// generation has read it.
namespace management {

class EditGate {
 public:
  // False once the restart has begun: the request must not edit.
  bool Enter();
  // Marks an entered request as answered; changed tells whether it asked for a restart.
  // True when the caller must restart the bridge now: it was the last request inside and
  // some request of the batch asked for a restart. The gate then stays closed.
  bool Leave(bool changed);

  // Asks the long work of the requests inside (a link check) to end now: the generation is
  // ending. Stays requested.
  void CancelWork() { cancel_.request_stop(); }
  std::stop_token WorkCancelled() const { return cancel_.get_token(); }

 private:
  std::stop_source cancel_;
  std::mutex mu_;
  int inside_ = 0;
  bool changed_ = false;
  bool restarting_ = false;
};

}  // namespace management
