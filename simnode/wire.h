// Wire: the byte level of the MySQL client/server protocol as the simulated
// node speaks it. A PacketStream frames packets over a socket, plain or TLS;
// the free functions build packet payloads. Used by the server only.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "simnode/scenario.h"

namespace simnode::wire {

// Capability flags of the handshake that the node looks at.
constexpr uint32_t kClientLongPassword = 1u << 0;
constexpr uint32_t kClientLongFlag = 1u << 2;
constexpr uint32_t kClientConnectWithDb = 1u << 3;
constexpr uint32_t kClientProtocol41 = 1u << 9;
constexpr uint32_t kClientSsl = 1u << 11;
constexpr uint32_t kClientTransactions = 1u << 13;
constexpr uint32_t kClientSecureConnection = 1u << 15;
constexpr uint32_t kClientMultiResults = 1u << 17;
constexpr uint32_t kClientPluginAuth = 1u << 19;
constexpr uint32_t kClientConnectAttrs = 1u << 20;
constexpr uint32_t kClientPluginAuthLenencData = 1u << 21;
constexpr uint32_t kClientDeprecateEof = 1u << 24;

constexpr uint16_t kStatusAutocommit = 0x0002;
constexpr uint8_t kCharsetUtf8mb4 = 45;  // utf8mb4_general_ci
constexpr uint8_t kCharsetBinary = 63;

// Reads and writes whole packets, keeping the sequence id. Writes are
// buffered until Flush() (or until the buffer is large), so that a result set
// leaves in few system calls.
class PacketStream {
 public:
  explicit PacketStream(int fd) : fd_(fd) {}
  ~PacketStream();
  PacketStream(const PacketStream&) = delete;
  PacketStream& operator=(const PacketStream&) = delete;

  // Runs the server side of a TLS handshake on the socket; afterwards every
  // packet travels encrypted. The error carries OpenSSL's reason.
  platform::Error StartTls(SSL_CTX* context);
  bool tls() const { return ssl_ != nullptr; }

  // Reads one logical packet (joining 16 MiB continuation packets). Fails on
  // end of stream, a read error, or a sequence id out of order.
  platform::Error Read(std::string* payload);
  void Write(std::string_view payload);
  platform::Error Flush();

  // A new command starts a new sequence.
  void ResetSequence() { sequence_ = 0; }

 private:
  platform::Error ReadExactly(char* data, size_t size);
  platform::Error WriteAll(const char* data, size_t size);

  int fd_;
  SSL* ssl_ = nullptr;
  uint8_t sequence_ = 0;
  std::string out_;
};

// Payload builders.
void AppendInt(std::string* out, uint64_t value, int bytes);  // little-endian
void AppendLenencInt(std::string* out, uint64_t value);
void AppendLenencString(std::string* out, std::string_view value);

std::string OkPacket(uint64_t affected_rows, uint16_t status);
// The terminator of a result set when the client negotiated DEPRECATE_EOF.
std::string OkTerminatorPacket(uint16_t status);
std::string EofPacket(uint16_t status);
std::string ErrPacket(const ServerError& error);
std::string ColumnDefinitionPacket(const Column& column);
std::string TextRowPacket(const Row& row);

// Reads from a payload without running past its end; once a read fails,
// every later read fails too.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  bool Int(int bytes, uint64_t* value);
  bool LenencInt(uint64_t* value);
  bool Bytes(size_t size, std::string* value);
  bool NulString(std::string* value);  // up to (and skipping) a 0 byte
  bool AtEnd() const { return pos_ >= data_.size(); }
  bool ok() const { return ok_; }

 private:
  std::string_view data_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// The token a client computes for mysql_native_password:
// SHA1(password) XOR SHA1(scramble + SHA1(SHA1(password))). Empty for an
// empty password, as clients send nothing then.
std::string NativePasswordToken(std::string_view password, std::string_view scramble);
// What caching_sha2_password sends for `password` and the node's `scramble`:
// SHA256(password) XOR SHA256(SHA256(SHA256(password)) + scramble).
std::string CachingSha2Token(std::string_view password, std::string_view scramble);

}  // namespace simnode::wire
