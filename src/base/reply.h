#pragma once

#include <memory>

#include "base/channel.h"

namespace base {

// A one-shot answer channel carried inside a request. Capacity 1, so the answering side never
// blocks even when the asker has already given up.
template <class T>
using Reply = std::shared_ptr<Channel<T>>;

template <class T>
Reply<T> MakeReply() {
  return MakeChannel<T>(1);
}

}  // namespace base
