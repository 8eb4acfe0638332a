#include "platform/http/router.h"

namespace platform::http {

platform::Error Router::Handle(const std::string& pattern, Handler handler) {
  if (pattern.empty()) return platform::Error("http: invalid pattern");
  if (!handler) return platform::Error("http: nil handler");
  auto& table = pattern.back() == '/' ? subtree_ : exact_;
  if (!table.emplace(pattern, std::move(handler)).second) {
    return platform::Error("http: multiple registrations for " + pattern);
  }
  return platform::Error();
}

void Router::Serve(ResponseWriter& w, const Request& r) const {
  auto exact = exact_.find(r.path);
  if (exact != exact_.end()) {
    exact->second(w, r);
    return;
  }
  // The longest subtree pattern that prefixes the path; "/" is the catch-all
  // and also takes paths that do not begin with "/" (such as "*").
  const Handler* best = nullptr;
  size_t best_len = 0;
  for (const auto& [pattern, handler] : subtree_) {
    if (pattern.size() > best_len && r.path.compare(0, pattern.size(), pattern) == 0) {
      best = &handler;
      best_len = pattern.size();
    }
  }
  if (best == nullptr) {
    auto root = subtree_.find("/");
    if (root != subtree_.end()) best = &root->second;
  }
  if (best == nullptr) {
    WriteError(w, "404 page not found", 404);
    return;
  }
  (*best)(w, r);
}

}  // namespace platform::http
