#include "simnode/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform/base/strings.h"
#include "simnode/wire.h"

namespace simnode {

namespace {

constexpr char kNativePlugin[] = "mysql_native_password";
constexpr char kClearPlugin[] = "mysql_clear_password";
constexpr char kCachingSha2Plugin[] = "caching_sha2_password";
constexpr char kSha256Plugin[] = "sha256_password";
constexpr size_t kScrambleLength = 20;

constexpr uint8_t kComQuit = 0x01;
constexpr uint8_t kComInitDb = 0x02;
constexpr uint8_t kComQuery = 0x03;
constexpr uint8_t kComPing = 0x0e;
constexpr uint8_t kComStmtSendLongData = 0x18;
constexpr uint8_t kComStmtClose = 0x19;
constexpr uint8_t kComResetConnection = 0x1f;

std::string OpenSslReason() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown reason";
  char text[256];
  ERR_error_string_n(code, text, sizeof(text));
  return text;
}

// Printable characters keep the scramble free of 0 bytes, which some
// clients would take for the end of the string.
std::string NewScramble() {
  unsigned char random[kScrambleLength];
  if (RAND_bytes(random, sizeof(random)) != 1) {
    for (size_t i = 0; i < sizeof(random); ++i) random[i] = static_cast<unsigned char>(i * 37 + 11);
  }
  std::string scramble;
  for (unsigned char b : random) scramble.push_back(static_cast<char>(0x21 + b % 94));
  return scramble;
}

bool StartsWithKeyword(const std::string& folded, std::string_view keyword) {
  if (!platform::HasPrefixFold(folded, keyword)) return false;
  if (folded.size() == keyword.size()) return true;
  unsigned char next = static_cast<unsigned char>(folded[keyword.size()]);
  return !std::isalnum(next) && next != '_';
}

std::string PeerAddress(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return "unknown";
  char text[INET6_ADDRSTRLEN] = "unknown";
  if (address.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&address)->sin_addr, text, sizeof(text));
  } else if (address.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&address)->sin6_addr, text, sizeof(text));
  }
  return text;
}

}  // namespace

struct Server::ActiveScenario {
  explicit ActiveScenario(Scenario s) : scenario(std::move(s)), executions(scenario.rule_count(), 0) {}
  const Scenario scenario;
  std::vector<uint64_t> executions;  // guarded by Server::mu_
};

struct Server::Connection {
  int fd = -1;
  uint32_t id = 0;
  bool closed = false;  // fd closed; guarded by Server::mu_
  bool done = false;    // thread about to end; guarded by Server::mu_
  bool kill_query = false;  // a KILL QUERY arrived for the statement it runs; guarded by Server::mu_
  std::thread thread;
};

Server::Server(Scenario scenario, ServerOptions options)
    : options_(std::move(options)), scenario_(std::make_shared<ActiveScenario>(std::move(scenario))) {}

Server::~Server() {
  Stop();
  if (tls_context_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(tls_context_));
}

platform::Error Server::Start() {
  if (started_) return platform::Error("server already started");
  const TlsOptions& tls = options_.tls;
  bool tls_on = !tls.cert_file.empty() || !tls.key_file.empty();
  if (tls_on && (tls.cert_file.empty() || tls.key_file.empty())) {
    return platform::Error("TLS needs both a certificate file and a key file");
  }
  if (tls.require_client_cert && tls.ca_file.empty()) {
    return platform::Error("requiring a client certificate needs a CA file");
  }
  if ((tls.require_client_cert || tls.require_tls || !tls.ca_file.empty()) && !tls_on) {
    return platform::Error("TLS options need a certificate file and a key file");
  }
  if (tls_on) {
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (context == nullptr) return platform::Error("cannot create a TLS context: " + OpenSslReason());
    tls_context_ = context;
    if (SSL_CTX_use_certificate_chain_file(context, tls.cert_file.c_str()) != 1) {
      return platform::Error("cannot load TLS certificate " + tls.cert_file + ": " + OpenSslReason());
    }
    if (SSL_CTX_use_PrivateKey_file(context, tls.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      return platform::Error("cannot load TLS key " + tls.key_file + ": " + OpenSslReason());
    }
    if (SSL_CTX_check_private_key(context) != 1) {
      return platform::Error("TLS key " + tls.key_file + " does not match certificate " + tls.cert_file);
    }
    if (!tls.ca_file.empty()) {
      if (SSL_CTX_load_verify_locations(context, tls.ca_file.c_str(), nullptr) != 1) {
        return platform::Error("cannot load TLS CA file " + tls.ca_file + ": " + OpenSslReason());
      }
      STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(tls.ca_file.c_str());
      if (names != nullptr) SSL_CTX_set_client_CA_list(context, names);
      int mode = SSL_VERIFY_PEER;
      if (tls.require_client_cert) mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
      SSL_CTX_set_verify(context, mode, nullptr);
      static const unsigned char kSessionContext[] = "simnode";
      SSL_CTX_set_session_id_context(context, kSessionContext, sizeof(kSessionContext) - 1);
    }
  }

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(options_.port);
  if (inet_pton(AF_INET, options_.bind_address.c_str(), &address.sin_addr) != 1) {
    return platform::Error("bind address must be an IPv4 address: " + options_.bind_address);
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return platform::Error(std::string("socket: ") + std::strerror(errno));
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  std::string where = options_.bind_address + ":" + std::to_string(options_.port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    int error = errno;
    close(fd);
    return platform::Error("cannot listen on " + where + ": " + std::strerror(error));
  }
  if (listen(fd, 128) != 0) {
    int error = errno;
    close(fd);
    return platform::Error("cannot listen on " + where + ": " + std::strerror(error));
  }
  socklen_t length = sizeof(address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  if (pipe2(wake_pipe_, O_CLOEXEC) != 0) {
    close(fd);
    return platform::Error(std::string("pipe: ") + std::strerror(errno));
  }
  listen_fd_ = fd;

  struct sigaction current {};
  if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
    signal(SIGPIPE, SIG_IGN);
  }
  started_ = true;
  accept_thread_ = std::thread([this] { AcceptLoop(); });
  return {};
}

void Server::Stop() {
  if (!started_) return;
  {
    platform::MutexLock lock(&mu_);
    if (stopping_) return;
    stopping_ = true;
    for (auto& c : connections_) {
      if (!c->closed) shutdown(c->fd, SHUT_RDWR);
    }
  }
  changed_.SignalAll();
  char byte = 1;
  (void)!write(wake_pipe_[1], &byte, 1);
  accept_thread_.join();

  std::list<std::unique_ptr<Connection>> remaining;
  {
    platform::MutexLock lock(&mu_);
    remaining.swap(connections_);
  }
  for (auto& c : remaining) c->thread.join();
  close(listen_fd_);
  close(wake_pipe_[0]);
  close(wake_pipe_[1]);
  listen_fd_ = wake_pipe_[0] = wake_pipe_[1] = -1;
  {
    platform::MutexLock lock(&mu_);
    stopping_ = false;
  }
  started_ = false;
}

platform::Error Server::Restart() {
  Stop();
  options_.port = port_;
  if (tls_context_ != nullptr) {
    SSL_CTX_free(static_cast<SSL_CTX*>(tls_context_));
    tls_context_ = nullptr;
  }
  return Start();
}

void Server::ReapFinished() {
  std::list<std::unique_ptr<Connection>> finished;
  {
    platform::MutexLock lock(&mu_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      auto next = std::next(it);
      if ((*it)->done) finished.splice(finished.end(), connections_, it);
      it = next;
    }
  }
  for (auto& c : finished) c->thread.join();
}

void Server::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    int ready = poll(fds, 2, 1000);
    ReapFinished();
    if (ready < 0 && errno != EINTR) return;
    if (fds[1].revents != 0) return;
    if (ready <= 0 || (fds[0].revents & POLLIN) == 0) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));

    platform::MutexLock lock(&mu_);
    if (stopping_) {
      close(fd);
      return;
    }
    auto connection = std::make_unique<Connection>();
    connection->fd = fd;
    connection->id = next_connection_id_++;
    ++opened_;
    ++open_now_;
    if (open_now_ > max_open_) max_open_ = open_now_;
    Connection* raw = connection.get();
    connections_.push_back(std::move(connection));
    try {
      raw->thread = std::thread([this, raw] {
        // An exception that left this thread would end the process: the
        // failing connection ends alone.
        try {
          Serve(raw);
        } catch (...) {
          platform::MutexLock lock(&mu_);
          if (!raw->closed) {
            shutdown(raw->fd, SHUT_RDWR);
            close(raw->fd);
            raw->closed = true;
            --open_now_;
          }
          raw->done = true;
          changed_.SignalAll();
        }
      });
    } catch (...) {
      // No thread to be had: refuse this connection, keep accepting.
      connections_.pop_back();
      close(fd);
      --open_now_;
      continue;
    }
    changed_.SignalAll();
  }
}

Server::PauseEnd Server::Pause(Connection* connection, int ms) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point until = Clock::now() + std::chrono::milliseconds(std::max(ms, 0));
  for (;;) {
    int slice = 10;  // how soon a kill or a stop is noticed
    {
      platform::MutexLock lock(&mu_);
      if (stopping_) return PauseEnd::kGone;
      if (connection->kill_query) {
        connection->kill_query = false;
        return PauseEnd::kKilled;
      }
    }
    if (ms >= 0) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return PauseEnd::kElapsed;
      slice = static_cast<int>(std::min<long long>(left, slice));
    }
    // Only a hang-up counts: a client that closes while it waits.
    pollfd p{connection->fd, POLLRDHUP, 0};
    if (poll(&p, 1, slice) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) {
      return PauseEnd::kGone;
    }
  }
}

void Server::Kill(const std::string& folded, uint32_t killer, std::string* answer) {
  // KILL [HARD|SOFT] [CONNECTION|QUERY] id, in any case.
  std::vector<std::string> words;
  size_t start = 0;
  while (start <= folded.size()) {
    size_t end = folded.find(' ', start);
    if (end == std::string::npos) end = folded.size();
    words.push_back(platform::AsciiUpper(std::string_view(folded).substr(start, end - start)));
    start = end + 1;
  }
  size_t i = 1;
  if (i < words.size() && (words[i] == "HARD" || words[i] == "SOFT")) ++i;
  bool query_only = false;
  if (i < words.size() && (words[i] == "QUERY" || words[i] == "CONNECTION")) query_only = words[i++] == "QUERY";
  uint32_t id = 0;
  bool numeric = i + 1 == words.size() && !words[i].empty() && words[i].size() <= 9 &&
                 words[i].find_first_not_of("0123456789") == std::string::npos;
  if (numeric) id = static_cast<uint32_t>(std::stoul(words[i]));
  if (!numeric) {
    *answer = wire::ErrPacket(ServerError{1064, "42000", "You have an error in your SQL syntax near: " + folded});
    return;
  }
  platform::MutexLock lock(&mu_);
  for (auto& c : connections_) {
    if (c->id != id || c->done) continue;
    if (!query_only && id != killer && !c->closed) shutdown(c->fd, SHUT_RDWR);
    c->kill_query = true;
    *answer = wire::OkPacket(0, wire::kStatusAutocommit);
    return;
  }
  *answer = wire::ErrPacket(ServerError{1094, "HY000", "Unknown thread id: " + std::to_string(id)});
}

namespace {

// Per-connection protocol state. Kept out of the header: nothing outside the
// connection thread touches it.
class Session {
 public:
  Session(int fd, uint32_t id, const ServerOptions& options, SSL_CTX* tls, NodeKey* key,
          std::atomic<uint64_t>* passwords_in_clear, std::atomic<uint64_t>* passwords_decrypted)
      : fd_(fd),
        id_(id),
        options_(options),
        tls_(tls),
        key_(key),
        passwords_in_clear_(passwords_in_clear),
        passwords_decrypted_(passwords_decrypted),
        stream_(fd) {}

  // Runs the handshake and authentication; false when the connection must end.
  bool Login(const Scenario& scenario);
  bool deprecate_eof() const { return (capabilities_ & wire::kClientDeprecateEof) != 0; }
  wire::PacketStream& stream() { return stream_; }

 private:
  bool Refuse(const ServerError& error) {
    stream_.Write(wire::ErrPacket(error));
    (void)stream_.Flush();
    return false;
  }
  ServerError AccessDenied(const std::string& user, const std::string& auth) const;
  bool Sha2Login(const Scenario& scenario, const std::string& plugin, const std::string& scramble,
                 std::string first);
  bool ReadAndCount(const std::string& password, std::string* payload);

  int fd_;
  uint32_t id_;
  const ServerOptions& options_;
  SSL_CTX* tls_;
  NodeKey* key_;
  std::atomic<uint64_t>* passwords_in_clear_;
  std::atomic<uint64_t>* passwords_decrypted_;
  wire::PacketStream stream_;
  uint32_t capabilities_ = 0;
};

bool Session::Login(const Scenario& scenario) {
  uint32_t offered = wire::kClientLongPassword | 0x2 /* FOUND_ROWS */ | wire::kClientLongFlag |
                     wire::kClientConnectWithDb | wire::kClientProtocol41 | wire::kClientTransactions |
                     wire::kClientSecureConnection | wire::kClientMultiResults | wire::kClientPluginAuth |
                     wire::kClientConnectAttrs | wire::kClientPluginAuthLenencData;
  if (options_.offer_deprecate_eof) offered |= wire::kClientDeprecateEof;
  SSL_CTX* tls = scenario.refuse_tls() ? nullptr : tls_;
  if (tls != nullptr) offered |= wire::kClientSsl;

  std::string scramble = NewScramble();
  std::string greeting(1, '\x0a');
  greeting += options_.server_version;
  greeting.push_back('\0');
  wire::AppendInt(&greeting, id_, 4);
  greeting += scramble.substr(0, 8);
  greeting.push_back('\0');
  wire::AppendInt(&greeting, offered & 0xffff, 2);
  greeting.push_back(static_cast<char>(wire::kCharsetUtf8mb4));
  wire::AppendInt(&greeting, wire::kStatusAutocommit, 2);
  wire::AppendInt(&greeting, offered >> 16, 2);
  greeting.push_back(static_cast<char>(kScrambleLength + 1));
  greeting.append(10, '\0');
  greeting += scramble.substr(8);
  greeting.push_back('\0');
  greeting += kNativePlugin;
  greeting.push_back('\0');
  stream_.Write(greeting);
  if (!stream_.Flush().ok()) return false;

  std::string payload;
  if (!stream_.Read(&payload).ok()) return false;
  wire::Reader reader(payload);
  uint64_t client_flags = 0;
  if (!reader.Int(4, &client_flags)) return false;
  if ((client_flags & wire::kClientProtocol41) == 0) {
    return Refuse(ServerError{1251, "08004", "Client does not support the 4.1 protocol"});
  }
  if ((client_flags & wire::kClientSsl) != 0 && payload.size() == 32) {
    if (tls == nullptr) return false;
    if (!stream_.StartTls(tls).ok()) return false;
    if (!stream_.Read(&payload).ok()) return false;
    reader = wire::Reader(payload);
    if (!reader.Int(4, &client_flags)) return false;
  } else if (options_.tls.require_tls) {
    return Refuse(ServerError{3159, "HY000",
                              "Connections using insecure transport are prohibited while "
                              "--require_secure_transport=ON."});
  }
  capabilities_ = static_cast<uint32_t>(client_flags) & offered;

  uint64_t ignored;
  std::string filler, user, auth, database, plugin;
  reader.Int(4, &ignored);  // max packet size
  reader.Int(1, &ignored);  // character set
  reader.Bytes(23, &filler);
  reader.NulString(&user);
  if ((capabilities_ & wire::kClientPluginAuthLenencData) != 0) {
    uint64_t length = 0;
    if (reader.LenencInt(&length)) reader.Bytes(length, &auth);
  } else if ((capabilities_ & wire::kClientSecureConnection) != 0) {
    uint64_t length = 0;
    if (reader.Int(1, &length)) reader.Bytes(length, &auth);
  } else {
    reader.NulString(&auth);
  }
  if (!reader.ok()) return false;
  if ((capabilities_ & wire::kClientConnectWithDb) != 0 && !reader.AtEnd()) reader.NulString(&database);
  if ((capabilities_ & wire::kClientPluginAuth) != 0 && !reader.AtEnd()) reader.NulString(&plugin);

  const std::string& wanted = scenario.auth_switch().empty() ? std::string(kNativePlugin) : scenario.auth_switch();
  if (!scenario.auth_switch().empty() || (!plugin.empty() && plugin != kNativePlugin)) {
    std::string request(1, static_cast<char>(0xfe));
    request += wanted;
    request.push_back('\0');
    request += scramble;
    request.push_back('\0');
    stream_.Write(request);
    if (!stream_.Flush().ok()) return false;
    if (!stream_.Read(&auth).ok()) return false;
  }
  const std::string& password = scenario.password();
  if (!password.empty() && auth.find(password) != std::string::npos) passwords_in_clear_->fetch_add(1);
  if (wanted == kCachingSha2Plugin || wanted == kSha256Plugin) {
    if (user != scenario.user()) return Refuse(AccessDenied(user, auth));
    return Sha2Login(scenario, wanted, scramble, auth);
  }

  bool accepted = user == scenario.user() &&
                  (wanted == kClearPlugin ? auth == password || auth == password + std::string(1, '\0')
                                          : auth == wire::NativePasswordToken(password, scramble));
  if (!accepted) return Refuse(AccessDenied(user, auth));
  stream_.Write(wire::OkPacket(0, wire::kStatusAutocommit));
  return stream_.Flush().ok();
}

ServerError Session::AccessDenied(const std::string& user, const std::string& auth) const {
  return ServerError{1045, "28000",
                     "Access denied for user '" + user + "'@'" + PeerAddress(fd_) +
                         "' (using password: " + (auth.empty() ? "NO" : "YES") + ")"};
}

bool Session::ReadAndCount(const std::string& password, std::string* payload) {
  if (!stream_.Read(payload).ok()) return false;
  if (!password.empty() && payload->find(password) != std::string::npos) passwords_in_clear_->fetch_add(1);
  return true;
}

// The SHA-256 plugins as a node that wants the password itself: the
// caching one asks for full authentication unless the scenario has the
// password's hash cached; both hand out the node's own key to a client that
// asks for it, and count every password they decrypt.
bool Session::Sha2Login(const Scenario& scenario, const std::string& plugin, const std::string& scramble,
                        std::string answer) {
  const std::string& password = scenario.password();
  if (plugin == kCachingSha2Plugin && !password.empty()) {
    const bool scramble_ok = answer == wire::CachingSha2Token(password, scramble);
    if (scramble_ok && scenario.sha2_fast_auth()) {
      stream_.Write(std::string("\x01\x03", 2));
      stream_.Write(wire::OkPacket(0, wire::kStatusAutocommit));
      return stream_.Flush().ok();
    }
    stream_.Write(std::string("\x01\x04", 2));
    if (!stream_.Flush().ok() || !ReadAndCount(password, &answer)) return false;
  }
  if (answer == std::string(1, '\x01') || answer == std::string(1, '\x02')) {  // the client asks for the key
    std::string key(1, '\x01');
    key += key_->PublicPem();
    stream_.Write(key);
    if (!stream_.Flush().ok() || !ReadAndCount(password, &answer)) return false;
  }
  std::string given = answer;
  if (std::optional<std::string> opened = key_->Decrypt(answer)) {
    given = *opened;
    for (size_t i = 0; i < given.size(); ++i) given[i] = static_cast<char>(given[i] ^ scramble[i % scramble.size()]);
    if (!password.empty() && given.find(password) != std::string::npos) passwords_decrypted_->fetch_add(1);
  }
  if (!given.empty() && given.back() == '\0') given.pop_back();
  if (given != password) return Refuse(AccessDenied(scenario.user(), answer));
  stream_.Write(wire::OkPacket(0, wire::kStatusAutocommit));
  return stream_.Flush().ok();
}

}  // namespace

void Server::Serve(Connection* connection) {
  std::shared_ptr<ActiveScenario> active;
  {
    platform::MutexLock lock(&mu_);
    active = scenario_;
  }
  Session session(connection->fd, connection->id, options_, static_cast<SSL_CTX*>(tls_context_), &node_key_,
                  &passwords_in_clear_, &passwords_decrypted_);
  wire::PacketStream& stream = session.stream();
  bool open = false;
  if (active->scenario.black_hole()) {
    (void)Pause(connection, -1);
  } else {
    open = session.Login(active->scenario);
  }
  const ServerError interrupted{1317, "70100", "Query execution was interrupted"};

  std::string payload;
  while (open) {
    stream.ResetSequence();
    if (!stream.Read(&payload).ok() || payload.empty()) break;
    uint8_t command = static_cast<uint8_t>(payload[0]);
    if (command == kComQuit) break;
    if (command == kComStmtClose || command == kComStmtSendLongData) continue;  // no answer expected
    if (command == kComPing || command == kComInitDb || command == kComResetConnection) {
      stream.Write(wire::OkPacket(0, wire::kStatusAutocommit));
      open = stream.Flush().ok();
      continue;
    }
    if (command != kComQuery) {
      stream.Write(wire::ErrPacket(ServerError{1047, "08S01", "Unknown command"}));
      open = stream.Flush().ok();
      continue;
    }

    std::string text = payload.substr(1);
    std::string folded = FoldWhitespace(text);
    std::optional<size_t> rule;
    uint64_t execution = 0;
    {
      platform::MutexLock lock(&mu_);
      if (options_.record_statements) statements_.push_back(Statement{connection->id, text});
      active = scenario_;
      connection->kill_query = false;  // a kill that came between statements finds nothing to stop
    }
    const Scenario& scenario = active->scenario;
    if (StartsWithKeyword(folded, "KILL")) {
      std::string answer;
      Kill(folded, connection->id, &answer);
      stream.Write(answer);
      open = stream.Flush().ok();
      continue;
    }
    rule = scenario.Match(folded);
    if (rule) {
      platform::MutexLock lock(&mu_);
      execution = active->executions[*rule]++;
    }

    if (!rule) {
      if (options_.log_unmatched) {
        std::fprintf(stderr, "simnode: connection %u: no rule matches: %s\n", connection->id, folded.c_str());
      }
      if (scenario.answer_set_with_ok() && StartsWithKeyword(folded, "SET")) {
        stream.Write(wire::OkPacket(0, wire::kStatusAutocommit));
      } else {
        ServerError error = scenario.default_error();
        if (error.message.empty()) error.message = "no scenario rule matches the statement: " + folded;
        stream.Write(wire::ErrPacket(error));
      }
      open = stream.Flush().ok();
      continue;
    }

    const Response& response = scenario.ResponseFor(*rule, execution);
    PauseEnd paused = PauseEnd::kElapsed;
    if (response.delay_ms > 0) paused = Pause(connection, response.delay_ms);
    if (paused == PauseEnd::kElapsed && response.hang) paused = Pause(connection, -1);
    if (paused == PauseEnd::kGone) break;
    if (paused == PauseEnd::kKilled) {
      stream.Write(wire::ErrPacket(interrupted));
      open = stream.Flush().ok();
      continue;
    }
    if (response.kind != Response::Kind::kResultSet) {
      if (response.drop_after_rows) break;
      if (response.kind == Response::Kind::kOk) {
        stream.Write(wire::OkPacket(response.affected_rows, wire::kStatusAutocommit));
      } else {
        stream.Write(wire::ErrPacket(response.error));
      }
      open = stream.Flush().ok();
      continue;
    }

    std::string count;
    wire::AppendLenencInt(&count, response.columns.size());
    stream.Write(count);
    for (const Column& column : response.columns) stream.Write(wire::ColumnDefinitionPacket(column));
    if (!session.deprecate_eof()) stream.Write(wire::EofPacket(wire::kStatusAutocommit));
    size_t rows = response.rows.size();
    if (response.error_after_rows) rows = std::min(rows, *response.error_after_rows);
    if (response.drop_after_rows) rows = std::min(rows, *response.drop_after_rows);
    size_t stall_at = response.stall_after_rows ? std::min(rows, *response.stall_after_rows) : rows;
    for (size_t i = 0; i < stall_at; ++i) stream.Write(wire::TextRowPacket(response.rows[i]));
    if (response.stall_after_rows) {
      if (!stream.Flush().ok()) break;
      paused = Pause(connection, response.stall_ms > 0 ? response.stall_ms : -1);
      if (paused == PauseEnd::kGone) break;
      if (paused == PauseEnd::kKilled) {
        stream.Write(wire::ErrPacket(interrupted));
        open = stream.Flush().ok();
        continue;
      }
    }
    for (size_t i = stall_at; i < rows; ++i) stream.Write(wire::TextRowPacket(response.rows[i]));
    bool drop = response.drop_after_rows &&
                (!response.error_after_rows || *response.drop_after_rows <= *response.error_after_rows);
    if (drop) {
      (void)stream.Flush();
      break;
    }
    if (response.error_after_rows) {
      stream.Write(wire::ErrPacket(response.cut_short_error));
    } else if (session.deprecate_eof()) {
      stream.Write(wire::OkTerminatorPacket(wire::kStatusAutocommit));
    } else {
      stream.Write(wire::EofPacket(wire::kStatusAutocommit));
    }
    open = stream.Flush().ok();
  }

  platform::MutexLock lock(&mu_);
  shutdown(connection->fd, SHUT_RDWR);
  close(connection->fd);
  connection->closed = true;
  connection->done = true;
  --open_now_;
  changed_.SignalAll();
}

void Server::SetScenario(Scenario scenario) {
  auto active = std::make_shared<ActiveScenario>(std::move(scenario));
  platform::MutexLock lock(&mu_);
  scenario_ = std::move(active);
}

std::vector<Statement> Server::Statements() const {
  platform::MutexLock lock(&mu_);
  return statements_;
}

void Server::ClearLog() {
  platform::MutexLock lock(&mu_);
  statements_.clear();
  opened_ = 0;
  max_open_ = open_now_;
}

uint64_t Server::PasswordsSeenInClear() const { return passwords_in_clear_.load(); }

uint64_t Server::PasswordsDecrypted() const { return passwords_decrypted_.load(); }

std::string Server::PublicKeyPem() { return node_key_.PublicPem(); }

uint64_t Server::ConnectionsOpened() const {
  platform::MutexLock lock(&mu_);
  return opened_;
}

int Server::ConnectionsOpenNow() const {
  platform::MutexLock lock(&mu_);
  return open_now_;
}

int Server::MaxConnectionsOpenAtOnce() const {
  platform::MutexLock lock(&mu_);
  return max_open_;
}

bool Server::WaitForConnectionsOpenNow(int n, std::chrono::milliseconds timeout) const {
  platform::MutexLock lock(&mu_);
  return changed_.WaitFor(&mu_, timeout, [&] {
    mu_.AssertHeld();
    return open_now_ == n;
  });
}

}  // namespace simnode
