#include "simnode/wire.h"

#include <openssl/err.h>
#include <openssl/sha.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace simnode::wire {

namespace {

constexpr size_t kMaxPayload = 0xffffff;
constexpr size_t kFlushThreshold = 64 * 1024;

std::string OpenSslReason() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "connection closed during the handshake";
  char text[256];
  ERR_error_string_n(code, text, sizeof(text));
  return text;
}

std::string Sha1(std::string_view data) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return std::string(reinterpret_cast<char*>(digest), sizeof(digest));
}

std::string Sha256(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return std::string(reinterpret_cast<char*>(digest), sizeof(digest));
}

}  // namespace

PacketStream::~PacketStream() {
  if (ssl_ != nullptr) SSL_free(ssl_);
}

platform::Error PacketStream::StartTls(SSL_CTX* context) {
  ssl_ = SSL_new(context);
  if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1) return platform::Error("TLS set-up failed: " + OpenSslReason());
  ERR_clear_error();
  if (SSL_accept(ssl_) != 1) return platform::Error("TLS handshake failed: " + OpenSslReason());
  return {};
}

platform::Error PacketStream::ReadExactly(char* data, size_t size) {
  while (size > 0) {
    long n;
    if (ssl_ != nullptr) {
      ERR_clear_error();
      n = SSL_read(ssl_, data, static_cast<int>(size));
      if (n <= 0) return platform::Error("connection closed");
    } else {
      n = ::recv(fd_, data, size, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return platform::Error("connection closed");
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

platform::Error PacketStream::WriteAll(const char* data, size_t size) {
  while (size > 0) {
    long n;
    if (ssl_ != nullptr) {
      ERR_clear_error();
      n = SSL_write(ssl_, data, static_cast<int>(size));
      if (n <= 0) return platform::Error("write failed");
    } else {
      n = ::send(fd_, data, size, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return platform::Error("write failed");
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

platform::Error PacketStream::Read(std::string* payload) {
  payload->clear();
  for (;;) {
    unsigned char header[4];
    if (auto e = ReadExactly(reinterpret_cast<char*>(header), sizeof(header)); !e.ok()) return e;
    size_t length = header[0] | (header[1] << 8) | (header[2] << 16);
    if (header[3] != sequence_) return platform::Error("packet out of order");
    ++sequence_;
    size_t old = payload->size();
    payload->resize(old + length);
    if (auto e = ReadExactly(payload->data() + old, length); !e.ok()) return e;
    if (length < kMaxPayload) return {};
  }
}

void PacketStream::Write(std::string_view payload) {
  // A payload of 16 MiB - 1 or more goes out in pieces, the last one shorter
  // than the maximum (possibly empty) so the client knows where it ends.
  for (;;) {
    size_t length = std::min(payload.size(), kMaxPayload);
    AppendInt(&out_, length, 3);
    out_.push_back(static_cast<char>(sequence_++));
    out_.append(payload.substr(0, length));
    payload.remove_prefix(length);
    if (length < kMaxPayload) break;
  }
  if (out_.size() >= kFlushThreshold) (void)Flush();
}

platform::Error PacketStream::Flush() {
  platform::Error e = WriteAll(out_.data(), out_.size());
  out_.clear();
  return e;
}

void AppendInt(std::string* out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out->push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

void AppendLenencInt(std::string* out, uint64_t value) {
  if (value < 251) {
    out->push_back(static_cast<char>(value));
  } else if (value < (1u << 16)) {
    out->push_back(static_cast<char>(0xfc));
    AppendInt(out, value, 2);
  } else if (value < (1u << 24)) {
    out->push_back(static_cast<char>(0xfd));
    AppendInt(out, value, 3);
  } else {
    out->push_back(static_cast<char>(0xfe));
    AppendInt(out, value, 8);
  }
}

void AppendLenencString(std::string* out, std::string_view value) {
  AppendLenencInt(out, value.size());
  out->append(value);
}

std::string OkPacket(uint64_t affected_rows, uint16_t status) {
  std::string p(1, '\x00');
  AppendLenencInt(&p, affected_rows);
  AppendLenencInt(&p, 0);  // last insert id
  AppendInt(&p, status, 2);
  AppendInt(&p, 0, 2);  // warnings
  return p;
}

std::string OkTerminatorPacket(uint16_t status) {
  std::string p = OkPacket(0, status);
  p[0] = static_cast<char>(0xfe);
  return p;
}

std::string EofPacket(uint16_t status) {
  std::string p(1, static_cast<char>(0xfe));
  AppendInt(&p, 0, 2);  // warnings
  AppendInt(&p, status, 2);
  return p;
}

std::string ErrPacket(const ServerError& error) {
  std::string p(1, static_cast<char>(0xff));
  AppendInt(&p, error.code, 2);
  p.push_back('#');
  std::string state = error.state;
  state.resize(5, '0');
  p += state;
  p += error.message;
  return p;
}

std::string ColumnDefinitionPacket(const Column& column) {
  bool numeric = false;
  uint32_t length = 1024;
  uint8_t decimals = 0;
  switch (column.type) {
    case ColumnType::kTiny: numeric = true; length = 4; break;
    case ColumnType::kShort: numeric = true; length = 6; break;
    case ColumnType::kInt24: numeric = true; length = 9; break;
    case ColumnType::kLong: numeric = true; length = 11; break;
    case ColumnType::kLongLong: numeric = true; length = 20; break;
    case ColumnType::kYear: numeric = true; length = 4; break;
    case ColumnType::kFloat: numeric = true; length = 12; decimals = 31; break;
    case ColumnType::kDouble: numeric = true; length = 22; decimals = 31; break;
    case ColumnType::kDecimal:
    case ColumnType::kNewDecimal: numeric = true; length = 66; decimals = 30; break;
    case ColumnType::kBit: length = 64; break;
    case ColumnType::kDate: length = 10; break;
    case ColumnType::kTime: length = 10; break;
    case ColumnType::kTimestamp:
    case ColumnType::kDateTime: length = 19; break;
    default: break;
  }
  bool binary_charset = numeric || column.type == ColumnType::kBit ||
                        column.type == ColumnType::kDate || column.type == ColumnType::kTime ||
                        column.type == ColumnType::kTimestamp || column.type == ColumnType::kDateTime;
  uint16_t flags = 0;
  if (numeric) flags |= 0x8000;                  // NUM_FLAG
  if (binary_charset) flags |= 0x0080;           // BINARY_FLAG
  if (column.type == ColumnType::kBlob) flags |= 0x0010;  // BLOB_FLAG

  std::string p;
  AppendLenencString(&p, "def");
  AppendLenencString(&p, "");  // schema
  AppendLenencString(&p, "");  // table
  AppendLenencString(&p, "");  // original table
  AppendLenencString(&p, column.name);
  AppendLenencString(&p, column.name);
  AppendLenencInt(&p, 0x0c);  // length of the fixed fields
  AppendInt(&p, binary_charset ? kCharsetBinary : kCharsetUtf8mb4, 2);
  AppendInt(&p, length, 4);
  p.push_back(static_cast<char>(column.type));
  AppendInt(&p, flags, 2);
  p.push_back(static_cast<char>(decimals));
  AppendInt(&p, 0, 2);  // filler
  return p;
}

std::string TextRowPacket(const Row& row) {
  std::string p;
  for (const Value& value : row) {
    if (value) {
      AppendLenencString(&p, *value);
    } else {
      p.push_back(static_cast<char>(0xfb));
    }
  }
  return p;
}

bool Reader::Int(int bytes, uint64_t* value) {
  if (!ok_ || data_.size() - pos_ < static_cast<size_t>(bytes)) return ok_ = false;
  *value = 0;
  for (int i = 0; i < bytes; ++i) {
    *value |= uint64_t(static_cast<unsigned char>(data_[pos_ + i])) << (8 * i);
  }
  pos_ += bytes;
  return true;
}

bool Reader::LenencInt(uint64_t* value) {
  uint64_t first;
  if (!Int(1, &first)) return false;
  switch (first) {
    case 0xfc: return Int(2, value);
    case 0xfd: return Int(3, value);
    case 0xfe: return Int(8, value);
    case 0xfb:
    case 0xff: return ok_ = false;
    default: *value = first; return true;
  }
}

bool Reader::Bytes(size_t size, std::string* value) {
  if (!ok_ || data_.size() - pos_ < size) return ok_ = false;
  value->assign(data_.substr(pos_, size));
  pos_ += size;
  return true;
}

bool Reader::NulString(std::string* value) {
  if (!ok_) return false;
  size_t end = data_.find('\0', pos_);
  if (end == std::string_view::npos) return ok_ = false;
  value->assign(data_.substr(pos_, end - pos_));
  pos_ = end + 1;
  return true;
}

std::string NativePasswordToken(std::string_view password, std::string_view scramble) {
  if (password.empty()) return std::string();
  std::string stage1 = Sha1(password);
  std::string stage2 = Sha1(stage1);
  std::string mix = Sha1(std::string(scramble) + stage2);
  for (size_t i = 0; i < stage1.size(); ++i) stage1[i] = static_cast<char>(stage1[i] ^ mix[i]);
  return stage1;
}

std::string CachingSha2Token(std::string_view password, std::string_view scramble) {
  std::string stage1 = Sha256(password);
  std::string mix = Sha256(Sha256(stage1) + std::string(scramble));
  for (size_t i = 0; i < stage1.size(); ++i) stage1[i] = static_cast<char>(stage1[i] ^ mix[i]);
  return stage1;
}

}  // namespace simnode::wire
