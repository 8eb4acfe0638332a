#include "tarnix_exporter/cluster/cluster_membership.h"

#include <charconv>

namespace tarnix::cluster {

ClusterMembership::ClusterMembership(Fetch fetch, Options options)
    : fetch_(std::move(fetch)), options_(std::move(options)) {}

std::set<ClusterMembership::Key> ClusterMembership::KeysOf(const std::vector<node::ClusterNode>& nodes) {
  std::set<Key> keys;
  for (const node::ClusterNode& node : nodes) {
    unsigned port = 0;
    const char* end = node.port.data() + node.port.size();
    auto [stop, ec] = std::from_chars(node.port.data(), end, port);
    if (ec != std::errc() || stop != end || port == 0 || port > 65535) continue;
    keys.emplace(CanonicalHost(node.ip_addr), static_cast<uint16_t>(port));
  }
  return keys;
}

void ClusterMembership::Store(const std::vector<node::ClusterNode>& nodes) {
  std::set<Key> keys = KeysOf(nodes);
  platform::MutexLock lock(&mu_);
  members_ = std::move(keys);
  have_list_ = true;
  listed_at_ = options_.now();
}

bool ClusterMembership::AwaitRead(platform::Deadline deadline) {
  // The condition variable calls this with mu_ held again.
  auto done = [this] {
    mu_.AssertHeld();
    return !reading_;
  };
  if (deadline.is_set()) return read_done_.WaitUntil(&mu_, deadline.when(), done);
  read_done_.Wait(&mu_, done);
  return true;
}

void ClusterMembership::Read(Clock::time_point now, platform::Deadline deadline) {
  reading_ = true;
  attempted_ = true;
  attempted_at_ = now;
  mu_.Unlock();
  auto nodes = fetch_(deadline);
  std::set<Key> keys;
  if (nodes.ok()) keys = KeysOf(*nodes);
  mu_.Lock();
  reading_ = false;
  if (nodes.ok()) {
    members_ = std::move(keys);
    have_list_ = true;
    listed_at_ = options_.now();
    last_error_ = platform::Error();
  } else {
    last_error_ = nodes.error().Wrap("cannot read the cluster's node list: ");
  }
  read_done_.SignalAll();
}

platform::Result<bool> ClusterMembership::Lists(const ProbeTarget& target,
                                                platform::Deadline deadline) {
  const Key key(target.host, target.port);
  bool read_by_this_call = false;
  platform::MutexLock lock(&mu_);
  while (true) {
    const Clock::time_point now = options_.now();
    const bool fresh = have_list_ && now - listed_at_ < options_.max_age;
    if (fresh && members_.count(key) != 0) return true;
    if (reading_) {
      // Someone else is reading the list this call needs: wait for it.
      if (!AwaitRead(deadline)) return platform::Error("deadline exceeded");
      continue;
    }
    const bool may_read = !read_by_this_call &&
                          (!attempted_ || now - attempted_at_ >= options_.min_interval);
    if (may_read) {
      read_by_this_call = true;
      Read(now, deadline);
      continue;
    }
    if (fresh) return false;
    if (!last_error_.ok()) return last_error_;
    // A list that aged out since the last read, which was too recent to
    // repeat: nothing young enough to answer from.
    return platform::Error("cannot read the cluster's node list: it was read less than " +
                           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                              options_.min_interval)
                                              .count()) +
                           " s ago and is out of date");
  }
}

}  // namespace tarnix::cluster
