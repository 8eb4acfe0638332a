// What the samples and cluster-info paths share: the response as a line sink, the
// request's parameters for the samplers, one sampler served into the
// response, and the request's own pool to the node. No handler includes
// another handler's header; both include this one.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/base/error.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/sql/pool.h"
#include "tarnix_exporter/node/request_pool.h"
#include "tarnix_exporter/sampler/line_writer.h"
#include "tarnix_exporter/sampler/sampler.h"

namespace tarnix::handlers {

// The response body as a line sink. Each line goes out in its pieces (blob
// type, TAB, keys, TAB, values, line feed), so a peer that leaves mid-line
// gets the pieces before the failed one. A write blocks while the response
// writer holds all it may for a slow peer, which holds back the sampler's
// read from the node. Remembers whether a write failed.
class ResponseLineSink : public sampler::LineSink {
 public:
  // `cancel`, when given, fires on the first failed write, so that the
  // sampler's wait on the node ends at once when the client has gone.
  explicit ResponseLineSink(platform::http::ResponseWriter& w,
                            std::shared_ptr<platform::sql::Canceller> cancel = nullptr)
      : w_(w), cancel_(std::move(cancel)) {}
  platform::Error WriteLine(std::string_view blob_type, std::string_view keys_json,
                            std::string_view values_json) override;
  // True once a write failed: the peer is gone and nothing more reaches it.
  bool failed() const { return failed_; }

 private:
  platform::http::ResponseWriter& w_;
  std::shared_ptr<platform::sql::Canceller> cancel_;
  bool failed_ = false;
};

// The request's parameters for the samplers: "last_event_ts" and
// "batch_id".
sampler::SampleRequest ParseSampleRequest(const platform::http::Request& r);

// Runs one sampler into the response, its lines going out as they are made.
// A failure is logged at error and, while the peer is still there, answered
// with WriteError: a 500 with the error text before any line, otherwise one
// more line carrying it after the lines already sent (a result cut mid-way
// keeps its first rows' lines), after which the answer is aborted, so the
// client sees an incomplete transfer rather than a complete 200. Returns the
// failure.
platform::Error ServeSampler(const sampler::Sampler& s, const sampler::SampleRequest& request,
                             platform::sql::Pool& db, platform::http::ResponseWriter& w,
                             std::shared_ptr<platform::sql::Canceller> cancel = nullptr);

// Each wait of a samples or cluster-info request for the node's next bytes, unless
// the connection string sets a readTimeout: a stalled node ends the stream
// long before the request's own deadline.
inline constexpr std::chrono::milliseconds kSamplingWaitLimit = std::chrono::seconds(60);

// The request's pool for sampling: bounded by `timeout` from now (0 = no
// deadline), by kSamplingWaitLimit and by the request's cancellation. A pool
// that cannot be made is logged (`log_prefix` and the error) and answered
// with 500.
platform::Result<node::RequestPool> OpenSamplingPool(
    const std::string& dsn, const platform::http::Request& r, std::chrono::milliseconds timeout,
    platform::http::ResponseWriter& w, std::string_view log_prefix = "Error opening connection to database: ");

}  // namespace tarnix::handlers
