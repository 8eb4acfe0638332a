// Router: the path table that picks the handler of a request.
#pragma once

#include <map>
#include <string>

#include "platform/base/error.h"
#include "platform/http/request.h"
#include "platform/http/response.h"

namespace platform::http {

// Matching uses the request's decoded path, as it is: no cleaning, no
// redirects. A pattern without a trailing "/" matches only that exact path
// ("/metrics" does not match "/metrics/" nor "//metrics"). A pattern ending in
// "/" matches itself and every path below it; the longest such pattern wins.
// "/" therefore matches every request that no other pattern matches. Any
// method is accepted. Without a match the answer is 404 "404 page not found".
//
// Handle is meant for start-up; Serve may then be called from many threads.
class Router {
 public:
  // Fails on an empty pattern ("http: invalid pattern"), an empty handler
  // ("http: nil handler") or a pattern already registered ("http: multiple
  // registrations for <pattern>").
  platform::Error Handle(const std::string& pattern, Handler handler);

  void Serve(ResponseWriter& w, const Request& r) const;

 private:
  std::map<std::string, Handler> exact_;
  std::map<std::string, Handler> subtree_;  // patterns ending in "/"
};

}  // namespace platform::http
