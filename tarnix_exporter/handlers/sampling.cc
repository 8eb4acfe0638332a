#include "tarnix_exporter/handlers/sampling.h"

#include <utility>

#include "platform/log/log.h"

namespace tarnix::handlers {

platform::Error ResponseLineSink::WriteLine(std::string_view blob_type, std::string_view keys_json,
                                            std::string_view values_json) {
  for (std::string_view piece : {blob_type, std::string_view("\t"), keys_json, std::string_view("\t"),
                                 values_json, std::string_view("\n")}) {
    if (platform::Error err = w_.Write(piece); !err.ok()) {
      failed_ = true;
      if (cancel_ != nullptr) cancel_->Cancel();
      return err;
    }
  }
  return {};
}

sampler::SampleRequest ParseSampleRequest(const platform::http::Request& r) {
  const platform::http::QueryValues query = r.Query();
  sampler::SampleRequest out;
  out.last_event_ts = sampler::ParseMarkOverride(query.Get("last_event_ts"));
  out.batch_id = sampler::ParseMarkOverride(query.Get("batch_id"));
  return out;
}

platform::Error ServeSampler(const sampler::Sampler& s, const sampler::SampleRequest& request,
                             platform::sql::Pool& db, platform::http::ResponseWriter& w,
                             std::shared_ptr<platform::sql::Canceller> cancel) {
  ResponseLineSink sink(w, std::move(cancel));
  platform::Error err = s.Sample(request, sink, db);
  if (err.ok()) return err;
  LOG_ERROR(err.message());
  // Lines went out under a 200: only an answer that ends cut short tells
  // every client that the rest is missing.
  const bool cut = w.Started();
  if (!sink.failed()) platform::http::WriteError(w, err.message());
  if (cut) w.Abort();
  return err;
}

node::RequestBounds SamplingBounds(const platform::http::Request& r, std::chrono::milliseconds timeout) {
  return node::RequestBounds{
      timeout.count() > 0 ? platform::Deadline::After(timeout) : platform::Deadline::None(), r.cancel,
      kSamplingWaitLimit};
}

platform::Result<node::RequestPool> OpenSamplingPool(const std::string& dsn, const platform::http::Request& r,
                                                     std::chrono::milliseconds timeout,
                                                     platform::http::ResponseWriter& w, std::string_view log_prefix) {
  auto db = node::RequestPool::Open(dsn, SamplingBounds(r, timeout));
  if (!db.ok()) {
    LOG_ERROR(std::string(log_prefix) + db.error().message());
    platform::http::WriteError(w, db.error().message());
  }
  return db;
}

}  // namespace tarnix::handlers
