#include "platform/metrics/encode.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

namespace platform::metrics {

namespace {

static_assert(std::endian::native == std::endian::little,
              "the wire writer copies doubles in host byte order");

platform::Error CheckFamily(const MetricFamily& family) {
  if (family.name.empty()) return Error("MetricFamily has no name");
  if (family.metrics.empty()) return Error("MetricFamily " + family.name + " has no metrics");
  return Error();
}

// ---- text format ----

// True when some byte of `word` is `c`.
inline bool HasByte(uint64_t word, unsigned char c) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  const uint64_t x = word ^ (kOnes * c);
  return ((x - kOnes) & ~x & (kOnes << 7)) != 0;
}

// Text escaped for the text format: backslash and newline always, the
// double quote only inside a label value's quotes (HELP text keeps its
// quotes). At most two bytes out for each byte in. Eight bytes that need no
// escape go over as one word; values are short, so the rest goes byte by
// byte rather than scanning first and copying after.
template <bool kQuotes>
char* PutEscaped(char* p, std::string_view s) {
  while (s.size() >= 8) {
    uint64_t word;
    std::memcpy(&word, s.data(), 8);
    if (HasByte(word, '\\') || HasByte(word, '\n') || (kQuotes && HasByte(word, '"'))) break;
    std::memcpy(p, &word, 8);
    p += 8;
    s.remove_prefix(8);
  }
  for (char c : s) {
    if (c == '\\' || (kQuotes && c == '"')) {
      *p++ = '\\';
      *p++ = c;
    } else if (c == '\n') {
      *p++ = '\\';
      *p++ = 'n';
    } else {
      *p++ = c;
    }
  }
  return p;
}

char* PutEscapedHelp(char* p, std::string_view s) { return PutEscaped<false>(p, s); }
char* PutQuotedValue(char* p, std::string_view s) { return PutEscaped<true>(p, s); }

void AppendQuotedValue(std::string_view s, std::string* out) {
  const size_t old = out->size();
  out->resize(old + 2 * s.size());
  char* end = PutQuotedValue(out->data() + old, s);
  out->resize(static_cast<size_t>(end - out->data()));
}

// `{a="x",b="y",extra="v"}`; nothing when there is no label at all.
void AppendLabels(const Metric& m, std::string_view extra_name, std::string_view extra_value,
                  std::string* out) {
  if (m.labels.empty() && extra_name.empty()) return;
  out->push_back('{');
  bool first = true;
  for (const auto& lp : m.labels) {
    if (!first) out->push_back(',');
    first = false;
    out->append(lp.name);
    out->append("=\"", 2);
    AppendQuotedValue(lp.value, out);
    out->push_back('"');
  }
  if (!extra_name.empty()) {
    if (!first) out->push_back(',');
    out->append(extra_name);
    out->append("=\"", 2);
    out->append(extra_value);
    out->push_back('"');
  }
  out->push_back('}');
}

void AppendUint(uint64_t v, std::string* out) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out->append(buf, static_cast<size_t>(r.ptr - buf));
}

// The longest text PutFloat writes ("-2.2250738585072014e-308" and the
// positional forms are shorter).
constexpr size_t kMaxFloatText = 32;

char* PutBytes(char* p, std::string_view s) {
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

// Room for one sample line of `m` (every value byte escaped, at worst).
size_t LineBound(std::string_view name, const Metric& m) {
  size_t n = name.size() + 4 + kMaxFloatText + 21;
  for (const auto& lp : m.labels) n += lp.name.size() + 2 * lp.value.size() + 4;
  return n;
}

// ---- delimited protocol-buffer wire form ----

size_t VarintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

size_t StringFieldSize(size_t len) { return 1 + VarintSize(len) + len; }

char* PutVarint(char* p, uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<char>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<char>(v);
  return p;
}

char* PutDouble(char* p, double v) {
  std::memcpy(p, &v, 8);
  return p + 8;
}

char* PutString(char* p, char tag, std::string_view s) {
  *p++ = tag;
  p = PutVarint(p, s.size());
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

// Tags: (field number << 3) | wire type.
constexpr char kTagName = 0x0A;        // 1, bytes
constexpr char kTagHelp = 0x12;        // 2, bytes
constexpr char kTagType = 0x18;        // 3, varint
constexpr char kTagMetric = 0x22;      // 4, bytes
constexpr char kTagLabel = 0x0A;       // Metric.label = 1
constexpr char kTagGauge = 0x12;       // Metric.gauge = 2
constexpr char kTagCounter = 0x1A;     // Metric.counter = 3
constexpr char kTagSummary = 0x22;     // Metric.summary = 4
constexpr char kTagUntyped = 0x2A;     // Metric.untyped = 5
constexpr char kTagTimestamp = 0x30;   // Metric.timestamp_ms = 6, varint
constexpr char kTagValue = 0x09;       // *.value = 1, fixed64
constexpr char kTagCount = 0x08;       // Summary.sample_count = 1, varint
constexpr char kTagSum = 0x11;         // Summary.sample_sum = 2, fixed64
constexpr char kTagQuantile = 0x1A;    // Summary.quantile = 3
constexpr char kTagQValue = 0x11;      // Quantile.value = 2, fixed64
constexpr size_t kValueMsgSize = 9;    // one fixed64 field
constexpr size_t kQuantileMsgSize = 18;

// io.prometheus.client.MetricType numbers and names.
int WireType(MetricType t) {
  switch (t) {
    case MetricType::kCounter:
      return 0;
    case MetricType::kGauge:
      return 1;
    case MetricType::kSummary:
      return 2;
    case MetricType::kUntyped:
      break;
  }
  return 3;
}

std::string_view WireTypeName(MetricType t) {
  switch (t) {
    case MetricType::kCounter:
      return "COUNTER";
    case MetricType::kGauge:
      return "GAUGE";
    case MetricType::kSummary:
      return "SUMMARY";
    case MetricType::kUntyped:
      break;
  }
  return "UNTYPED";
}

size_t LabelPairSize(const LabelPair& lp) {
  return StringFieldSize(lp.name.size()) + StringFieldSize(lp.value.size());
}

size_t SummarySize(const Metric& m) {
  return 1 + VarintSize(m.sample_count) + 9 + m.quantiles.size() * (2 + kQuantileMsgSize);
}

size_t MetricSize(const Metric& m, MetricType type) {
  size_t n = 0;
  for (const auto& lp : m.labels) {
    size_t l = LabelPairSize(lp);
    n += 1 + VarintSize(l) + l;
  }
  if (type == MetricType::kSummary) {
    size_t s = SummarySize(m);
    n += 1 + VarintSize(s) + s;
  } else {
    n += 2 + kValueMsgSize;
  }
  if (m.timestamp_ms != 0) n += 1 + VarintSize(static_cast<uint64_t>(m.timestamp_ms));
  return n;
}

char* PutMetric(char* p, const Metric& m, MetricType type) {
  for (const auto& lp : m.labels) {
    *p++ = kTagLabel;
    p = PutVarint(p, LabelPairSize(lp));
    p = PutString(p, 0x0A, lp.name);
    p = PutString(p, 0x12, lp.value);
  }
  if (type == MetricType::kSummary) {
    *p++ = kTagSummary;
    p = PutVarint(p, SummarySize(m));
    *p++ = kTagCount;
    p = PutVarint(p, m.sample_count);
    *p++ = kTagSum;
    p = PutDouble(p, m.sample_sum);
    for (const auto& q : m.quantiles) {
      *p++ = kTagQuantile;
      *p++ = static_cast<char>(kQuantileMsgSize);
      *p++ = kTagValue;
      p = PutDouble(p, q.quantile);
      *p++ = kTagQValue;
      p = PutDouble(p, q.value);
    }
    return p;
  }
  *p++ = type == MetricType::kCounter ? kTagCounter
         : type == MetricType::kGauge ? kTagGauge
                                      : kTagUntyped;
  *p++ = static_cast<char>(kValueMsgSize);
  *p++ = kTagValue;
  p = PutDouble(p, m.value);
  if (m.timestamp_ms != 0) {
    *p++ = kTagTimestamp;
    p = PutVarint(p, static_cast<uint64_t>(m.timestamp_ms));
  }
  return p;
}

// Writes at most kMaxFloatText bytes at `p`; returns the end.
// The digits of a value with a few decimals ("1000.5", status rows mostly):
// when m = v * 10^k, for the smallest k up to 6, is a whole number below
// 1e15 and m / 10^k reads back as v, the digits of m are the shortest that
// do (no other decimal of at most 15 significant digits reads as the same
// double), so text made from them is the one to_chars would find at a
// fraction of its cost. Writes the digits of |m| at `digits` (room for 24)
// and returns their end, with `k` set; null when v has no such form.
char* ScaledDigits(double v, char* digits, int* k) {
  if (!(std::fabs(v) < 1e15)) return nullptr;
  double scale = 1;
  for (int i = 0; i <= 6; ++i, scale *= 10) {
    const double m = v * scale;
    if (!(std::fabs(m) < 1e15)) break;
    if (m != std::trunc(m) || m / scale != v) continue;
    *k = i;
    return std::to_chars(digits, digits + 24, static_cast<uint64_t>(std::fabs(m))).ptr;
  }
  return nullptr;
}

// `v` in to_chars's shortest scientific form ("1.0005e+03", "-2e-05").
char* PutShortestScientific(char* p, double v) {
  char digits[24] = {};  // set only to quiet g++ 12, which misses the write
  int k = 0;
  char* end = ScaledDigits(v, digits, &k);
  if (end == nullptr) return std::to_chars(p, p + kMaxFloatText, v, std::chars_format::scientific).ptr;
  const int exp = static_cast<int>(end - digits) - 1 - k;
  while (end - digits > 1 && end[-1] == '0') --end;
  if (std::signbit(v)) *p++ = '-';
  *p++ = digits[0];
  if (end - digits > 1) {
    *p++ = '.';
    std::memcpy(p, digits + 1, static_cast<size_t>(end - digits - 1));
    p += end - digits - 1;
  }
  *p++ = 'e';
  *p++ = exp < 0 ? '-' : '+';
  const int mag = exp < 0 ? -exp : exp;
  if (mag < 10) *p++ = '0';
  return std::to_chars(p, p + 4, mag).ptr;
}

// Digit pairs "00" to "99", two digits a step.
constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

constexpr double kScales[] = {1, 10, 100, 1e3, 1e4, 1e5, 1e6};
constexpr uint64_t kPowers[] = {1, 10, 100, 1000, 10000, 100000, 1000000};

// `v` in positional form when it is m / 10^k for a whole m below 1e15 and k
// from 1 to 6 (the smallest such k): its digits then are the shortest that
// read back as v, as ScaledDigits says. Written in place, a digit pair a
// step, where writing m's digits and copying them around the point had cost
// as much as the rest of a sample line. Null when v has no such form.
// REQUIRES: 1e-4 <= |v| < 1e6 and v is not whole.
char* PutDecimalPlaces(char* p, double v) {
  const double a = std::fabs(v);
  for (int k = 1; k <= 6; ++k) {
    const double m = a * kScales[k];
    if (!(m < 1e15)) return nullptr;
    const int64_t whole = static_cast<int64_t>(m);
    if (static_cast<double>(whole) != m || m / kScales[k] != a) continue;
    const uint64_t u = static_cast<uint64_t>(whole);
    if (std::signbit(v)) *p++ = '-';
    uint64_t ip = u / kPowers[k];  // below 1e6
    const int int_digits = 1 + (ip >= 10) + (ip >= 100) + (ip >= 1000) + (ip >= 10000) + (ip >= 100000);
    p += int_digits;
    char* q = p;
    for (; ip >= 10; ip /= 100) {
      q -= 2;
      std::memcpy(q, kDigitPairs + 2 * (ip % 100), 2);
    }
    if (q > p - int_digits) *--q = static_cast<char>('0' + ip);
    *p++ = '.';
    char* const fraction = p;
    p += k;
    uint64_t x = u % kPowers[k];
    for (q = p; q > fraction; x /= 10) *--q = static_cast<char>('0' + x % 10);
    while (p[-1] == '0') --p;  // stops at the fraction's last non-zero digit: v is not whole
    return p;
  }
  return nullptr;
}

// `v` laid out from its shortest scientific form: as it is below 1e-4 and
// from 1e6 on, else positionally.
char* PutFromScientific(char* p, double v) {
  char buf[40];
  std::string_view sci(buf, static_cast<size_t>(PutShortestScientific(buf, v) - buf));
  size_t e_pos = sci.find('e');
  int exp = 0;
  std::from_chars(sci.data() + e_pos + (sci[e_pos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  if (exp < -4 || exp >= 6) return PutBytes(p, sci);
  std::string_view mant = sci.substr(0, e_pos);
  if (mant[0] == '-') {
    *p++ = '-';
    mant.remove_prefix(1);
  }
  char digits[24];
  size_t nd = 0;
  for (char c : mant) {
    if (c != '.') digits[nd++] = c;
  }
  if (exp >= 0) {
    size_t int_len = static_cast<size_t>(exp) + 1;
    for (size_t i = 0; i < int_len; ++i) *p++ = i < nd ? digits[i] : '0';
    if (nd > int_len) {
      *p++ = '.';
      p = PutBytes(p, std::string_view(digits + int_len, nd - int_len));
    }
    return p;
  }
  *p++ = '0';
  *p++ = '.';
  std::memset(p, '0', static_cast<size_t>(-exp - 1));
  p += -exp - 1;
  return PutBytes(p, std::string_view(digits, nd));
}

char* PutFloat(char* p, double v) {
  if (std::isnan(v)) return PutBytes(p, "NaN");
  if (std::isinf(v)) return PutBytes(p, v > 0 ? "+Inf" : "-Inf");
  if (v > -1e6 && v < 1e6) {
    // Most samples are small whole numbers: printed without the float path.
    // (A conversion to int64 and back tells them; std::trunc is a libm
    // sequence of a score of instructions without SSE4.1.)
    const int64_t whole = static_cast<int64_t>(v);
    if (static_cast<double>(whole) == v && !(v == 0 && std::signbit(v))) {
      return std::to_chars(p, p + kMaxFloatText, whole).ptr;
    }
    // Values with a few decimals, status rows mostly.
    if (std::fabs(v) >= 1e-4) {
      if (char* end = PutDecimalPlaces(p, v)) return end;
    }
  }
  return PutFromScientific(p, v);
}

// ---- protocol-buffer text forms ----
//
// Written the way the generated classes print a MetricFamily (the multi-line
// form and the one-line debug form), so that a client comparing with them sees
// the same bytes; the exporter then needs no protobuf runtime at all. Every
// field this model fills is present, so each is printed, in field-number order.
class TextProtoWriter {
 public:
  TextProtoWriter(bool one_line, std::string* out) : one_line_(one_line), out_(out) {}

  void String(std::string_view name, std::string_view value) {
    Name(name);
    out_->push_back('"');
    AppendCEscaped(value);
    out_->push_back('"');
    EndField();
  }
  void Double(std::string_view name, double value) {
    Name(name);
    AppendDouble(value);
    EndField();
  }
  void Uint(std::string_view name, uint64_t value) {
    Name(name);
    AppendUint(value, out_);
    EndField();
  }
  void Int(std::string_view name, int64_t value) {
    Name(name);
    if (value < 0) out_->push_back('-');
    AppendUint(value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value), out_);
    EndField();
  }
  void Enum(std::string_view name, std::string_view value) {
    Name(name);
    out_->append(value);
    EndField();
  }
  void Open(std::string_view name) {
    Indent();
    out_->append(name);
    out_->append(one_line_ ? " { " : " {\n");
    ++depth_;
  }
  void Close() {
    --depth_;
    Indent();
    out_->append(one_line_ ? "} " : "}\n");
  }

 private:
  void Indent() {
    if (!one_line_) out_->append(2 * depth_, ' ');
  }
  void Name(std::string_view name) {
    Indent();
    out_->append(name);
    out_->append(": ", 2);
  }
  void EndField() { out_->push_back(one_line_ ? ' ' : '\n'); }

  // C-style escapes: the named ones, and three octal digits for every other
  // byte outside printable ASCII (UTF-8 included, byte by byte).
  void AppendCEscaped(std::string_view s) {
    for (unsigned char c : s) {
      switch (c) {
        case '\n':
          out_->append("\\n", 2);
          continue;
        case '\r':
          out_->append("\\r", 2);
          continue;
        case '\t':
          out_->append("\\t", 2);
          continue;
        case '"':
          out_->append("\\\"", 2);
          continue;
        case '\'':
          out_->append("\\'", 2);
          continue;
        case '\\':
          out_->append("\\\\", 2);
          continue;
        default:
          break;
      }
      if (c >= 0x20 && c < 0x7F) {
        out_->push_back(static_cast<char>(c));
      } else {
        const char oct[4] = {'\\', static_cast<char>('0' + (c >> 6)), static_cast<char>('0' + ((c >> 3) & 7)),
                             static_cast<char>('0' + (c & 7))};
        out_->append(oct, 4);
      }
    }
  }

  // "%.15g", or "%.17g" when 15 digits do not read back to the same double;
  // "inf", "-inf" and "nan" (whatever its sign).
  void AppendDouble(double v) {
    if (std::isnan(v)) {
      out_->append("nan");
      return;
    }
    if (std::isinf(v)) {
      out_->append(v > 0 ? "inf" : "-inf");
      return;
    }
    char buf[40];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 15);
    double back = 0;
    std::from_chars(buf, r.ptr, back);
    if (back != v) r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 17);
    out_->append(buf, static_cast<size_t>(r.ptr - buf));
  }

  const bool one_line_;
  std::string* out_;
  size_t depth_ = 0;
};

void WriteTextProto(const MetricFamily& family, bool one_line, std::string* out) {
  TextProtoWriter w(one_line, out);
  w.String("name", family.name);
  w.String("help", family.help);
  w.Enum("type", WireTypeName(family.type));
  for (const auto& m : family.metrics) {
    w.Open("metric");
    for (const auto& lp : m.labels) {
      w.Open("label");
      w.String("name", lp.name);
      w.String("value", lp.value);
      w.Close();
    }
    switch (family.type) {
      case MetricType::kSummary:
        w.Open("summary");
        w.Uint("sample_count", m.sample_count);
        w.Double("sample_sum", m.sample_sum);
        for (const auto& q : m.quantiles) {
          w.Open("quantile");
          w.Double("quantile", q.quantile);
          w.Double("value", q.value);
          w.Close();
        }
        w.Close();
        break;
      case MetricType::kCounter:
      case MetricType::kGauge:
      case MetricType::kUntyped:
        w.Open(family.type == MetricType::kCounter ? "counter"
               : family.type == MetricType::kGauge ? "gauge"
                                                   : "untyped");
        w.Double("value", m.value);
        w.Close();
        if (m.timestamp_ms != 0) w.Int("timestamp_ms", m.timestamp_ms);
        break;
    }
    w.Close();
  }
}

}  // namespace

void AppendFloat(double v, std::string* out) {
  char buf[kMaxFloatText];
  out->append(buf, static_cast<size_t>(PutFloat(buf, v) - buf));
}

// Writes text through a raw pointer and appends it to `out` in one piece: a
// dozen appends per series, each checking capacity, cost more than the copy.
// Lines up to a kilobyte are written on the stack; one per family on the
// heap had cost a fifth of the encoder.
class LineBuffer {
 public:
  // Room for `bound` bytes, at the returned pointer.
  char* Start(size_t bound) {
    if (bound > capacity_) {
      heap_.resize(bound * 2);
      data_ = heap_.data();
      capacity_ = heap_.size();
    }
    return data_;
  }
  // Appends what was written from Start up to `end`.
  void AppendTo(const char* end, std::string* out) const {
    out->append(data_, static_cast<size_t>(end - data_));
  }

 private:
  char stack_[1024];
  std::string heap_;
  char* data_ = stack_;
  size_t capacity_ = sizeof stack_;
};

namespace {

// "# HELP name help\n# TYPE name type\n" (no HELP line for an empty help).
void AppendTextHeader(std::string_view name, std::string_view help, std::string_view type,
                      LineBuffer& buffer, std::string* out) {
  // Every help byte escaped, at worst.
  char* p = buffer.Start(2 * name.size() + 2 * help.size() + type.size() + 18);
  if (!help.empty()) {
    p = PutBytes(p, "# HELP ");
    p = PutBytes(p, name);
    *p++ = ' ';
    p = PutEscapedHelp(p, help);
    *p++ = '\n';
  }
  p = PutBytes(p, "# TYPE ");
  p = PutBytes(p, name);
  *p++ = ' ';
  p = PutBytes(p, type);
  *p++ = '\n';
  buffer.AppendTo(p, out);
}

// `name{a="x"} value timestamp\n` for each series, in one append each.
void AppendSampleLines(std::string_view name, const SeriesList& metrics, LineBuffer& buffer, std::string* out) {
  for (const auto& m : metrics) {
    char* p = PutBytes(buffer.Start(LineBound(name, m)), name);
    if (!m.labels.empty()) {
      *p++ = '{';
      for (size_t i = 0; i < m.labels.size(); ++i) {
        if (i > 0) *p++ = ',';
        p = PutBytes(p, m.labels[i].name);
        *p++ = '=';
        *p++ = '"';
        p = PutQuotedValue(p, m.labels[i].value);
        *p++ = '"';
      }
      *p++ = '}';
    }
    *p++ = ' ';
    p = PutFloat(p, m.value);
    if (m.timestamp_ms != 0) {
      *p++ = ' ';
      p = std::to_chars(p, p + 21, m.timestamp_ms).ptr;
    }
    *p++ = '\n';
    buffer.AppendTo(p, out);
  }
}

// The quantile, _sum and _count lines of each summary series.
void AppendSummaryLines(std::string_view name, const SeriesList& metrics, std::string* out) {
  std::string q_text;
  for (const auto& m : metrics) {
    for (const auto& q : m.quantiles) {
      out->append(name);
      q_text.clear();
      AppendFloat(q.quantile, &q_text);
      AppendLabels(m, "quantile", q_text, out);
      out->push_back(' ');
      AppendFloat(q.value, out);
      out->push_back('\n');
    }
    out->append(name);
    out->append("_sum");
    AppendLabels(m, {}, {}, out);
    out->push_back(' ');
    AppendFloat(m.sample_sum, out);
    out->push_back('\n');
    out->append(name);
    out->append("_count");
    AppendLabels(m, {}, {}, out);
    out->push_back(' ');
    AppendUint(m.sample_count, out);
    out->push_back('\n');
  }
}

}  // namespace

platform::Error EncodeText(const MetricFamily& family, std::string* out) {
  if (family.name.str().empty() || family.metrics.empty()) return CheckFamily(family);
  const std::string_view name = family.name;
  LineBuffer buffer;
  AppendTextHeader(name, family.help, MetricTypeName(family.type), buffer, out);
  if (family.type == MetricType::kSummary) {
    AppendSummaryLines(name, family.metrics, out);
  } else {
    AppendSampleLines(name, family.metrics, buffer, out);
  }
  return Error();
}

platform::Error EncodeDelimited(const MetricFamily& family, std::string* out) {
  if (Error e = CheckFamily(family); !e.ok()) return e;
  thread_local std::vector<size_t> sizes;
  sizes.clear();
  sizes.reserve(family.metrics.size());
  size_t body = StringFieldSize(family.name.size()) + StringFieldSize(family.help.size()) + 2;
  for (const auto& m : family.metrics) {
    size_t s = MetricSize(m, family.type);
    sizes.push_back(s);
    body += 1 + VarintSize(s) + s;
  }
  const size_t old = out->size();
  out->resize(old + VarintSize(body) + body);
  char* p = out->data() + old;
  p = PutVarint(p, body);
  p = PutString(p, kTagName, family.name);
  p = PutString(p, kTagHelp, family.help);
  *p++ = kTagType;
  *p++ = static_cast<char>(WireType(family.type));
  for (size_t i = 0; i < family.metrics.size(); ++i) {
    *p++ = kTagMetric;
    p = PutVarint(p, sizes[i]);
    p = PutMetric(p, family.metrics[i], family.type);
  }
  return Error();
}

platform::Error EncodeProtoText(const MetricFamily& family, std::string* out) {
  if (Error e = CheckFamily(family); !e.ok()) return e;
  WriteTextProto(family, /*one_line=*/false, out);
  out->push_back('\n');
  return Error();
}

platform::Error EncodeCompactText(const MetricFamily& family, std::string* out) {
  if (Error e = CheckFamily(family); !e.ok()) return e;
  WriteTextProto(family, /*one_line=*/true, out);
  out->back() = '\n';  // the one-line form drops its trailing space
  return Error();
}

platform::Error Encode(Format format, const MetricFamily& family, std::string* out) {
  switch (format) {
    case Format::kProtoDelimited:
      return EncodeDelimited(family, out);
    case Format::kProtoText:
      return EncodeProtoText(family, out);
    case Format::kProtoCompactText:
      return EncodeCompactText(family, out);
    case Format::kText:
      break;
  }
  return EncodeText(family, out);
}

}  // namespace platform::metrics
