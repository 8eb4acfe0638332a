// ClusterMembership: which host:port pairs the cluster itself lists, read
// from the master aggregator and kept for a short while, so that a probe for
// one of the cluster's nodes needs no query of its own.
//
//   ClusterMembership members(fetch_from_master);
//   auto listed = members.Lists(target, deadline);
//   if (!listed.ok()) answer 503;  else if (!*listed) answer 403;
//
// Safe for concurrent use. While one caller reads the list, the others wait
// for that read instead of starting their own, so a burst of probes costs
// the master aggregator one statement.
#pragma once

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/deadline.h"
#include "platform/base/error.h"
#include "platform/base/thread_annotations.h"
#include "tarnix_exporter/node/cluster_nodes.h"
#include "tarnix_exporter/cluster/probe_target.h"

namespace tarnix::cluster {

class ClusterMembership {
 public:
  using Clock = std::chrono::steady_clock;
  // Reads the node list; called without the lock held, by one caller at a time.
  using Fetch = std::function<platform::Result<std::vector<node::ClusterNode>>(platform::Deadline)>;

  struct Options {
    // A list older than this is not trusted: it is read again first.
    Clock::duration max_age = std::chrono::seconds(60);
    // The list is read at most this often, whatever misses or failures ask:
    // a client naming targets outside the cluster cannot turn into load on
    // the master aggregator.
    Clock::duration min_interval = std::chrono::seconds(10);
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
  };

  explicit ClusterMembership(Fetch fetch) : ClusterMembership(std::move(fetch), Options()) {}
  ClusterMembership(Fetch fetch, Options options);

  // Whether the cluster lists `target`. Reads the list first when it is
  // missing or older than max_age, or when `target` is not in it, unless
  // the last read began less than min_interval ago. Fails with the read's
  // error (prefixed "cannot read the cluster's node list: ") when no list
  // young enough is at hand, or with "deadline exceeded" when `deadline`
  // passes while another caller's read is under way.
  platform::Result<bool> Lists(const ProbeTarget& target, platform::Deadline deadline)
      EXCLUDES(mu_);

  // Takes a list read elsewhere (the discovery path reads the same statement).
  void Store(const std::vector<node::ClusterNode>& nodes) EXCLUDES(mu_);

 private:
  using Key = std::pair<std::string, uint16_t>;  // canonical host, port
  static std::set<Key> KeysOf(const std::vector<node::ClusterNode>& nodes);
  // Waits for the read under way to end; false when `deadline` passed first.
  bool AwaitRead(platform::Deadline deadline) REQUIRES(mu_);
  // Reads the list as of `now`, with mu_ let go meanwhile.
  void Read(Clock::time_point now, platform::Deadline deadline) REQUIRES(mu_);

  const Fetch fetch_;
  const Options options_;

  platform::Mutex mu_;
  platform::CondVar read_done_;
  std::set<Key> members_ GUARDED_BY(mu_);
  bool have_list_ GUARDED_BY(mu_) = false;
  Clock::time_point listed_at_ GUARDED_BY(mu_){};
  bool attempted_ GUARDED_BY(mu_) = false;
  Clock::time_point attempted_at_ GUARDED_BY(mu_){};
  platform::Error last_error_ GUARDED_BY(mu_);
  bool reading_ GUARDED_BY(mu_) = false;
};

}  // namespace tarnix::cluster
