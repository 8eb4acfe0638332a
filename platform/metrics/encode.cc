#include "platform/metrics/encode.h"

#include <google/protobuf/text_format.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "proto/metrics.pb.h"

namespace platform::metrics {

namespace pb = io::prometheus::client;

namespace {

static_assert(std::endian::native == std::endian::little,
              "the wire writer copies doubles in host byte order");

platform::Error CheckFamily(const MetricFamily& family) {
  if (family.name.empty()) return Error("MetricFamily has no name");
  if (family.metrics.empty()) return Error("MetricFamily " + family.name + " has no metrics");
  return Error();
}

// ---- text format ----

// HELP text: backslash and newline escaped; quotes stay as they are.
void AppendEscapedHelp(std::string_view s, std::string* out) {
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c != '\\' && c != '\n') continue;
    out->append(s.data() + start, i - start);
    out->append(c == '\n' ? "\\n" : "\\\\", 2);
    start = i + 1;
  }
  out->append(s.data() + start, s.size() - start);
}

// A label value inside quotes: backslash, newline and quote escaped, at most
// two bytes out for each byte in. Values are short, so a byte loop beats
// scanning first and copying after.
char* PutQuotedValue(char* p, std::string_view s) {
  for (char c : s) {
    if (c == '\\' || c == '"') {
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
  size_t n = name.size() + 4 + kMaxFloatText;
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
constexpr char kTagValue = 0x09;       // *.value = 1, fixed64
constexpr char kTagCount = 0x08;       // Summary.sample_count = 1, varint
constexpr char kTagSum = 0x11;         // Summary.sample_sum = 2, fixed64
constexpr char kTagQuantile = 0x1A;    // Summary.quantile = 3
constexpr char kTagQValue = 0x11;      // Quantile.value = 2, fixed64
constexpr size_t kValueMsgSize = 9;    // one fixed64 field
constexpr size_t kQuantileMsgSize = 18;

int WireType(MetricType t) {
  switch (t) {
    case MetricType::kCounter:
      return pb::COUNTER;
    case MetricType::kGauge:
      return pb::GAUGE;
    case MetricType::kSummary:
      return pb::SUMMARY;
    case MetricType::kUntyped:
      break;
  }
  return pb::UNTYPED;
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
  return PutDouble(p, m.value);
}

void ToProto(const MetricFamily& family, pb::MetricFamily* out) {
  out->set_name(family.name);
  out->set_help(family.help);
  out->set_type(static_cast<pb::MetricType>(WireType(family.type)));
  for (const auto& m : family.metrics) {
    pb::Metric* pm = out->add_metric();
    for (const auto& lp : m.labels) {
      pb::LabelPair* l = pm->add_label();
      l->set_name(lp.name);
      l->set_value(lp.value);
    }
    switch (family.type) {
      case MetricType::kCounter:
        pm->mutable_counter()->set_value(m.value);
        break;
      case MetricType::kGauge:
        pm->mutable_gauge()->set_value(m.value);
        break;
      case MetricType::kUntyped:
        pm->mutable_untyped()->set_value(m.value);
        break;
      case MetricType::kSummary: {
        pb::Summary* s = pm->mutable_summary();
        s->set_sample_count(m.sample_count);
        s->set_sample_sum(m.sample_sum);
        for (const auto& q : m.quantiles) {
          pb::Quantile* pq = s->add_quantile();
          pq->set_quantile(q.quantile);
          pq->set_value(q.value);
        }
        break;
      }
    }
  }
}

// Writes at most kMaxFloatText bytes at `p`; returns the end.
char* PutFloat(char* p, double v) {
  if (std::isnan(v)) {
    std::memcpy(p, "NaN", 3);
    return p + 3;
  }
  if (std::isinf(v)) {
    std::memcpy(p, v > 0 ? "+Inf" : "-Inf", 4);
    return p + 4;
  }
  // Most samples are small whole numbers: print them without the float path.
  if (v > -1e6 && v < 1e6 && v == std::trunc(v) && !(v == 0 && std::signbit(v))) {
    return std::to_chars(p, p + kMaxFloatText, static_cast<int64_t>(v)).ptr;
  }
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  size_t e_pos = sci.find('e');
  int exp = 0;
  std::from_chars(sci.data() + e_pos + (sci[e_pos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  if (exp < -4 || exp >= 6) {
    std::memcpy(p, sci.data(), sci.size());
    return p + sci.size();
  }
  // Positional form from the shortest digits.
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
      std::memcpy(p, digits + int_len, nd - int_len);
      p += nd - int_len;
    }
  } else {
    *p++ = '0';
    *p++ = '.';
    std::memset(p, '0', static_cast<size_t>(-exp - 1));
    p += -exp - 1;
    std::memcpy(p, digits, nd);
    p += nd;
  }
  return p;
}

}  // namespace

void AppendFloat(double v, std::string* out) {
  char buf[kMaxFloatText];
  out->append(buf, static_cast<size_t>(PutFloat(buf, v) - buf));
}

platform::Error EncodeText(const MetricFamily& family, std::string* out) {
  if (Error e = CheckFamily(family); !e.ok()) return e;
  const std::string& name = family.name;
  if (!family.help.empty()) {
    out->append("# HELP ");
    out->append(name);
    out->push_back(' ');
    AppendEscapedHelp(family.help, out);
    out->push_back('\n');
  }
  out->append("# TYPE ");
  out->append(name);
  out->push_back(' ');
  out->append(MetricTypeName(family.type));
  out->push_back('\n');
  if (family.type != MetricType::kSummary) {
    // Each line is written into `line` through a raw pointer and appended
    // once: a dozen appends per series, each checking capacity, cost more
    // than the copy.
    std::string line;
    for (const auto& m : family.metrics) {
      const size_t bound = LineBound(name, m);
      if (line.size() < bound) line.resize(bound * 2);
      char* p = PutBytes(line.data(), name);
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
      *p++ = '\n';
      out->append(line.data(), static_cast<size_t>(p - line.data()));
    }
    return Error();
  }
  std::string q_text;
  for (const auto& m : family.metrics) {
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
  pb::MetricFamily msg;
  ToProto(family, &msg);
  std::string text;
  if (!google::protobuf::TextFormat::PrintToString(msg, &text)) {
    return Error("cannot print metric family " + family.name + " as text");
  }
  out->append(text);
  out->push_back('\n');
  return Error();
}

platform::Error EncodeCompactText(const MetricFamily& family, std::string* out) {
  if (Error e = CheckFamily(family); !e.ok()) return e;
  pb::MetricFamily msg;
  ToProto(family, &msg);
  out->append(msg.ShortDebugString());
  out->push_back('\n');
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
