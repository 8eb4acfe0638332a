// AddrInfo: the list getaddrinfo(3) returns, freed when its owner goes.
//
//   addrinfo hints{};
//   hints.ai_socktype = SOCK_STREAM;
//   AddrInfo res;
//   if (int rc = res.Resolve("localhost", "9104", hints); rc != 0) ... gai_strerror(rc) ...
//   ::bind(fd, res->ai_addr, res->ai_addrlen);
#pragma once

#include <netdb.h>

#include <memory>

namespace platform {

class AddrInfo {
 public:
  // Replaces the list held by the one getaddrinfo gives for `host` (null:
  // the local or wildcard address, as `hints` say) and `port`. Returns
  // getaddrinfo's code, 0 on success; on failure nothing is held.
  int Resolve(const char* host, const char* port, const addrinfo& hints) {
    addrinfo* res = nullptr;
    const int rc = ::getaddrinfo(host, port, &hints, &res);
    list_.reset(rc == 0 ? res : nullptr);
    return rc;
  }

  // The first entry, or null when nothing is held.
  const addrinfo* get() const { return list_.get(); }
  const addrinfo* operator->() const { return list_.get(); }
  void reset() { list_.reset(); }

 private:
  struct Free {
    void operator()(addrinfo* a) const { ::freeaddrinfo(a); }
  };
  std::unique_ptr<addrinfo, Free> list_;
};

}  // namespace platform
