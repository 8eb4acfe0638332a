#include "platform/sql/call_wait.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "platform/base/duration.h"

namespace platform::sql::internal {

using std::chrono::milliseconds;

namespace {

constexpr char kDeadlineExceeded[] = "deadline exceeded";

}  // namespace

Wait CallWait(const Config& cfg, const platform::Deadline& deadline, const Canceller* cancel) {
  Wait w;
  w.deadline = deadline;
  w.cancel = cancel;
  w.read_timeout = cfg.read_timeout;
  w.write_timeout = cfg.write_timeout;
  return w;
}

bool CheckBeforeWaiting(Wait* w) {
  if (w->cancel != nullptr && w->cancel->cancelled()) {
    w->cut = Cut::kCancelled;
  } else if (w->deadline.expired()) {
    w->cut = Cut::kDeadline;
  } else if (w->limit.expired()) {
    w->cut = Cut::kTimeout;
    w->timeout_name = w->limit_name;
    w->timeout_length = w->limit_length;
  }
  return w->cut == Cut::kNone;
}

int WaitOnce(MYSQL* m, int status, Wait* w) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  milliseconds per_wait{0};
  const char* per_wait_name = "";
  auto consider = [&](milliseconds t, const char* name) {
    if (t.count() > 0 && (per_wait.count() == 0 || t < per_wait)) {
      per_wait = t;
      per_wait_name = name;
    }
  };
  if (status & MYSQL_WAIT_READ) consider(w->read_timeout, "read timeout");
  if (status & MYSQL_WAIT_WRITE) consider(w->write_timeout, "write timeout");
  platform::Deadline wait_limit = per_wait.count() > 0 ? platform::Deadline::At(start + per_wait) : platform::Deadline();
  platform::Deadline library_limit;
  if (status & MYSQL_WAIT_TIMEOUT) {
    library_limit = platform::Deadline::At(start + milliseconds(mysql_get_timeout_value_ms(m)));
  }
  short events = 0;
  if (status & MYSQL_WAIT_READ) events |= POLLIN;
  if (status & MYSQL_WAIT_WRITE) events |= POLLOUT;
  if (status & MYSQL_WAIT_EXCEPT) events |= POLLPRI;

  for (;;) {
    if (!CheckBeforeWaiting(w)) return 0;
    if (wait_limit.expired()) {
      w->cut = Cut::kTimeout;
      w->timeout_name = per_wait_name;
      w->timeout_length = per_wait;
      return 0;
    }
    if (library_limit.expired()) return MYSQL_WAIT_TIMEOUT;
    platform::Deadline next = w->deadline.Earlier(w->limit).Earlier(wait_limit).Earlier(library_limit);
    pollfd fds[2] = {{mysql_get_socket(m), events, 0}, {w->cancel != nullptr ? w->cancel->fd() : -1, POLLIN, 0}};
    int n = poll(fds, 2, next.PollTimeoutMs());
    if (n < 0) {
      if (errno == EINTR) continue;
      return status & (MYSQL_WAIT_READ | MYSQL_WAIT_WRITE);  // let the library meet the failure itself
    }
    if (n == 0) continue;  // a limit passed; the checks above say which
    if (fds[1].revents != 0) continue;
    int ready = 0;
    short got = fds[0].revents;
    if ((got & (POLLIN | POLLHUP | POLLERR)) && (status & MYSQL_WAIT_READ)) ready |= MYSQL_WAIT_READ;
    if ((got & (POLLOUT | POLLHUP | POLLERR)) && (status & MYSQL_WAIT_WRITE)) ready |= MYSQL_WAIT_WRITE;
    if ((got & POLLPRI) && (status & MYSQL_WAIT_EXCEPT)) ready |= MYSQL_WAIT_EXCEPT;
    if (got & POLLNVAL) ready = status & (MYSQL_WAIT_READ | MYSQL_WAIT_WRITE);
    if (ready != 0) return ready;
  }
}

void CutSocket(MYSQL* m) {
  const int fd = mysql_get_socket(m);
  const linger reset{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  shutdown(fd, SHUT_RDWR);
}

platform::Error CutError(const Wait& w, const std::string& during) {
  switch (w.cut) {
    case Cut::kDeadline:
      return platform::Error(platform::ErrorCode::kDeadlineExceeded, std::string(kDeadlineExceeded) + " " + during);
    case Cut::kCancelled:
      return platform::Error(platform::ErrorCode::kCancelled,
                             std::string(kDeadlineExceeded) + " (cancelled) " + during);
    case Cut::kTimeout:
    case Cut::kNone:
      break;
  }
  return platform::Error(std::string(w.timeout_name) + " after " + platform::FormatDuration(w.timeout_length) + " " +
                         during);
}


}  // namespace platform::sql::internal
