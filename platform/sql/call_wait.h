// Waiting on one call of the client library in non-blocking mode, within
// the limits of a request: its deadline, its Canceller, the connection
// string's read and write timeouts and a call's own bound. The library hands
// back each wait, so this module polls the socket itself and every wait ends
// on the first limit reached; a cut call is driven to its end over a shut
// socket so that the handle stays consistent.
//
// Internal to platform/sql (pool.cc); not for other modules. A Wait belongs
// to the one thread making the call.
#pragma once

#include <mysql.h>

#include <chrono>
#include <string>

#include "platform/base/deadline.h"
#include "platform/base/error.h"
#include "platform/sql/pool.h"

namespace platform::sql::internal {

// Why a wait was cut short by this module rather than ended by the server.
enum class Cut { kNone, kDeadline, kCancelled, kTimeout };

// The limits of the waits of one client call. The library in non-blocking
// mode hands back each wait, so every one ends on the first limit reached,
// and a limit is applied once (the library's own blocking reads retry after
// a timeout, which doubled readTimeout).
struct Wait {
  platform::Deadline deadline;  // the request's
  const Canceller* cancel = nullptr;
  platform::Deadline limit;     // the whole call's own bound (connect timeout)
  const char* limit_name = "";
  std::chrono::milliseconds limit_length{0};
  std::chrono::milliseconds read_timeout{0};   // each wait for data
  std::chrono::milliseconds write_timeout{0};  // each wait to send

  Cut cut = Cut::kNone;
  const char* timeout_name = "";
  std::chrono::milliseconds timeout_length{0};
};

// The limits of one call on a connection of `cfg` by a request with
// `deadline` and `cancel` (may be null).
Wait CallWait(const Config& cfg, const platform::Deadline& deadline, const Canceller* cancel);

// Sets w->cut when a limit has already passed or the canceller fired;
// returns whether the call may go on waiting.
bool CheckBeforeWaiting(Wait* w);

// Waits for what the library asked for in `status`. Returns the events for
// the library's _cont call, or 0 with w->cut set when a limit ended the wait.
int WaitOnce(MYSQL* m, int status, Wait* w);

// Ends a connection that is being discarded mid-statement. The close that
// follows resets it (linger 0) instead of the orderly close, which would
// leave the node's side blocked in its write against a zero window until its
// own write timeout: a reader that left a stream must not cost the node a
// stuck thread.
void CutSocket(MYSQL* m);

// Runs a started non-blocking call to its end. When a limit cuts it, the
// socket is shut down and the call is driven on until the library gives up,
// so that its state is consistent and the handle can be closed.
template <class Continue>
void Drive(MYSQL* m, int status, Wait* w, Continue cont) {
  while (status != 0) {
    int ready = w->cut == Cut::kNone ? WaitOnce(m, status, w) : 0;
    if (w->cut != Cut::kNone) {
      CutSocket(m);
      ready = status & (MYSQL_WAIT_READ | MYSQL_WAIT_WRITE | MYSQL_WAIT_EXCEPT | MYSQL_WAIT_TIMEOUT);
    }
    status = cont(ready);
  }
}

// The error of a call that `w` cut, naming what was going on (`during`):
// the deadline's and the canceller's carry their codes, so that
// platform::IsDeadlineExceeded and IsCancelled recognise them however they
// are wrapped.
platform::Error CutError(const Wait& w, const std::string& during);

}  // namespace platform::sql::internal
