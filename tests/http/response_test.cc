/*
 * Checks the response side: header names and content types worked out from raw text, the ordered
 * header list, and a writer that records what a handler sends. The writer tests turn on one
 * moment, the first body write: it fixes the status and headers and fills in a content type when
 * none was set. WriteError acts on the same divide, giving a full 500 answer before that write and
 * only an extra line after it.
 */
#include "platform/http/response.h"

#include <gtest/gtest.h>

namespace platform::http {
namespace {

TEST(CanonicalHeaderNameTest, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"x-tarnix-role-port", "X-Tarnix-Role-Port"},
      {"X-tarnix-cluster-id", "X-Tarnix-Cluster-Id"},
      {"content-type", "Content-Type"},
      {"CONTENT-LENGTH", "Content-Length"},
      {"x--y", "X--Y"},
      {"bad name", "bad name"},  // not a token: left alone
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalHeaderName(c.in), c.want) << c.in;
}

TEST(DetectContentTypeTest, Table) {
  const std::string html = "text/html; charset=utf-8";
  const std::string text = "text/plain; charset=utf-8";
  struct Case {
    // A std::string built with a given length where needed, because two rows hold NUL bytes: from
    // a plain literal, `ab\0cd` would stop at `ab` and lose the byte that makes it binary.
    std::string data;
    std::string want;
  } cases[] = {
      {"<html>\n<head><title>x</title></head>", html},
      {"  \n<!doctype html><p>", html},
      {"<HEAD>", html},
      {"<p >x", html},
      {"<h1>T</h1>", html},
      {"<htmlx>", text},  // the tag must end after the signature
      {"<html", text},
      {"ma:3306", text},
      {"activity\t{\"a\":1}\t{}\n", text},
      {"café ünïcode", text},
      {std::string("\x1f\x8b\x08\x00\x00", 5), "application/x-gzip"},
      {std::string("ab\0cd", 5), "application/octet-stream"},
      {std::string(600, 'a') + '\x01', text},  // only the first 512 bytes count
  };
  for (const auto& c : cases) EXPECT_EQ(DetectContentType(c.data), c.want) << c.data;
}

TEST(HeadersTest, SetAddDelUseCanonicalNames) {
  Headers h;
  h.Add("x-a", "1");
  h.Set("content-type", "text/plain");
  h.Add("X-A", "2");
  EXPECT_EQ(h.Values("X-a"), (std::vector<std::string>{"1", "2"}));
  h.Set("x-A", "3");  // replaces both, keeps the first position
  EXPECT_EQ(h.entries(), (std::vector<std::pair<std::string, std::string>>{{"X-A", "3"},
                                                                          {"Content-Type", "text/plain"}}));
  h.Del("CONTENT-TYPE");
  EXPECT_FALSE(h.Has("content-type"));
  EXPECT_EQ(h.Get("Content-Type"), "");
}

TEST(RecordingResponseWriterTest, FirstWriteFixesStatusAndHeaders) {
  RecordingResponseWriter w;
  w.SetHeader("x-tarnix-role-port", "ma:3306");
  EXPECT_FALSE(w.Started());
  ASSERT_TRUE(w.Write("leaf:3306").ok());
  // This call and the next come after the first write and change nothing: the status stays 200 and
  // X-Late reads back empty.
  w.SetStatus(500);
  w.SetHeader("X-Late", "1");
  EXPECT_TRUE(w.Started());
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.GetHeader("X-Late"), "");
  EXPECT_EQ(w.headers().entries()[0].first, "X-Tarnix-Role-Port");
  EXPECT_EQ(w.GetHeader("Content-Type"), "text/plain; charset=utf-8");
  // `leaf:3306` is 9 bytes; the count covers the body and leaves the headers out.
  EXPECT_EQ(w.BytesWritten(), 9u);
}

TEST(RecordingResponseWriterTest, ExplicitContentTypeIsKept) {
  RecordingResponseWriter w;
  w.SetHeader("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
  ASSERT_TRUE(w.Write("<html>").ok());
  EXPECT_EQ(w.GetHeader("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
}

TEST(RecordingResponseWriterTest, EmptyBodyGetsNoContentType) {
  RecordingResponseWriter w;
  ASSERT_TRUE(w.Write("").ok());
  EXPECT_FALSE(w.headers().Has("Content-Type"));
}

TEST(WriteErrorTest, BeforeBodyAnswers500WithPlainText) {
  RecordingResponseWriter w;
  w.SetHeader("Content-Type", "text/html");
  // Describes a body that is never sent. Left in place, 99 would contradict the 44 bytes of
  // message and newline that go out, so WriteError has to drop it.
  w.SetHeader("Content-Length", "99");
  WriteError(w, "dial tcp 127.0.0.1:3306: connection refused");
  EXPECT_EQ(w.Status(), 500);
  EXPECT_EQ(w.GetHeader("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.GetHeader("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(w.headers().Has("Content-Length"));
  EXPECT_EQ(w.Body(), "dial tcp 127.0.0.1:3306: connection refused\n");
}

TEST(WriteErrorTest, AfterBodyAppendsLineAndKeepsStatus) {
  RecordingResponseWriter w;
  ASSERT_TRUE(w.Write("events\t{}\t{}\n").ok());
  // The first write has already fixed the 200, so the error can only be added as a line of body.
  WriteError(w, "query failed");
  EXPECT_EQ(w.Status(), 200);
  EXPECT_FALSE(w.headers().Has("X-Content-Type-Options"));
  EXPECT_EQ(w.Body(), "events\t{}\t{}\nquery failed\n");
}

TEST(RecordingResponseWriterTest, FailedWritesStayFailed) {
  RecordingResponseWriter w;
  w.FailWritesAfter(1);
  EXPECT_TRUE(w.Write("a").ok());
  EXPECT_FALSE(w.Write("b").ok());
  // A third write shows that the failure lasts; the body keeps just the accepted `a`.
  EXPECT_FALSE(w.Write("c").ok());
  EXPECT_EQ(w.Body(), "a");
}

}  // namespace
}  // namespace platform::http
