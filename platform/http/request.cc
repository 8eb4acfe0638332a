#include "platform/http/request.h"

#include "platform/base/strings.h"

namespace platform::http {

QueryValues QueryValues::Parse(std::string_view raw) {
  QueryValues q;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    std::string k, v;
    if (!platform::QueryUnescape(key, &k) || !platform::QueryUnescape(value, &v)) continue;
    q.pairs_.emplace_back(std::move(k), std::move(v));
  }
  return q;
}

std::vector<std::string> QueryValues::All(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : pairs_) {
    if (k == key) out.push_back(v);
  }
  return out;
}

std::string QueryValues::Get(std::string_view key) const {
  for (const auto& [k, v] : pairs_) {
    if (k == key) return v;
  }
  return "";
}

bool QueryValues::Has(std::string_view key) const {
  for (const auto& [k, v] : pairs_) {
    if (k == key) return true;
  }
  return false;
}

std::string Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (platform::EqualFold(k, name)) return v;
  }
  return "";
}

QueryValues Request::Query() const { return QueryValues::Parse(raw_query); }

}  // namespace platform::http
