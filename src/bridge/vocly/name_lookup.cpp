/*
 * Resolves host names on threads of their own, so a caller waits only until its deadline or stop.
 * Calls for the same host and port share one Pending entry, found in byName_ while unanswered. Its
 * thread stays in running_ until a later Resolve or the destructor joins it.
 */
#include "bridge/vocly/name_lookup.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <iterator>

namespace bridge::vocly {

base::Result<std::vector<std::string>> SystemNameLookup(const std::string& host,
                                                        const std::string& port) {
  boost::asio::io_context context;
  boost::asio::ip::tcp::resolver resolver(context);
  boost::system::error_code ec;
  // The blocking resolve runs on a fresh io_context per call; a failure keeps its error code in
  // the returned error.
  const auto results = resolver.resolve(host, port, ec);
  if (ec)
    return base::Error("lookup " + host + ": " + ec.message(), ec);
  std::vector<std::string> addresses;
  for (const auto& entry : results)
    addresses.push_back(entry.endpoint().address().to_string());
  return addresses;
}

NameLookups::NameLookups(NameLookup lookup) : lookup_(std::move(lookup)) {}

NameLookups::~NameLookups() {
  std::list<Running> running;
  {
    std::lock_guard lock(mu_);
    // After the swap, the jthreads join as the local list is destroyed, without mu_ held; each
    // finishing task needs mu_ to store its result.
    running.swap(running_);
  }
  // Each task ends when its lookup returns; they are joined here as the list goes.
}

NameLookups& NameLookups::Process() {
  static NameLookups lookups;
  return lookups;
}

base::Result<std::vector<std::string>> NameLookups::Resolve(
    const std::string& host, const std::string& port,
    std::chrono::steady_clock::time_point deadline, std::stop_token stop) {
  boost::system::error_code literal;
  const auto address = boost::asio::ip::make_address(host, literal);
  // An address literal needs no resolver and no thread.
  if (!literal)
    return std::vector<std::string>{address.to_string()};

  std::list<Running> finished;  // joined after the lock is released
  std::unique_lock lock(mu_);
  takeFinishedLocked(finished);
  std::shared_ptr<Pending> pending;
  if (auto it = byName_.find({host, port}); it != byName_.end()) {
    pending = it->second;
  } else if (running_.size() >= kMaxRunning) {
    return base::Error("lookup " + host + ": too many name lookups in progress");
  } else {
    pending = startLocked({host, port});
  }
  // The wait ends at whichever comes first: the answer, the deadline or the stop. A caller that
  // gives up leaves the lookup running for the others.
  answered_.wait_until(lock, stop, deadline, [&] { return pending->done; });
  if (!pending->done) {
    return base::Error(stop.stop_requested() ? "lookup " + host + ": canceled"
                                             : "lookup " + host + ": timed out");
  }
  return *pending->result;
}

std::shared_ptr<NameLookups::Pending> NameLookups::startLocked(
    const std::pair<std::string, std::string>& name) {
  auto pending = std::make_shared<Pending>();
  byName_.emplace(name, pending);
  running_.push_back(Running{pending, std::jthread([this, name, pending] {
                               auto result = lookup_(name.first, name.second);
                               std::lock_guard lock(mu_);
                               pending->result = std::move(result);
                               pending->done = true;
                               // Erasing the name here makes the next Resolve of it start a fresh
                               // lookup instead of reusing this result.
                               byName_.erase(name);
                               answered_.notify_all();
                             })});
  return pending;
}

void NameLookups::takeFinishedLocked(std::list<Running>& finished) {
  for (auto it = running_.begin(); it != running_.end();) {
    const auto next = std::next(it);
    if (it->pending->done)
      finished.splice(finished.end(), running_, it);
    it = next;
  }
}

}  // namespace bridge::vocly
