/*
 * Registers tagged handlers, serves requests straight through the router into a recording writer,
 * and reads off the tag which pattern won. The tests cover the choice among patterns, the 404 when
 * nothing matches, and bad registrations, which return an error and leave an earlier handler in
 * place.
 */
#include "platform/http/router.h"

#include <gtest/gtest.h>

namespace platform::http {
namespace {

Handler Tag(std::string tag) {
  return [tag](ResponseWriter& w, const Request&) { (void)w.Write(tag); };
}

std::string Route(const Router& router, const std::string& path) {
  Request r;
  r.method = "GET";
  r.path = path;
  RecordingResponseWriter w;
  router.Serve(w, r);
  // Folds the outcome into one string: the tag of the chosen handler on a 200, otherwise the
  // status as text, such as `404`.
  return w.Status() == 200 ? w.Body() : std::to_string(w.Status());
}

TEST(RouterTest, MatchesExactSubtreeAndCatchAll) {
  Router router;
  ASSERT_TRUE(router.Handle("/metrics", Tag("metrics")).ok());
  ASSERT_TRUE(router.Handle("/roleport", Tag("roleport")).ok());
  ASSERT_TRUE(router.Handle("/static/", Tag("static")).ok());
  ASSERT_TRUE(router.Handle("/static/deep/", Tag("deep")).ok());
  ASSERT_TRUE(router.Handle("/", Tag("landing")).ok());
  // The longest subtree pattern wins, not the first registered: /static/deep/x goes to `deep`. A
  // pattern without a final slash takes only its exact path, so /metrics/x falls through to
  // `landing`.
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"/metrics", "metrics"},     {"/metrics/", "landing"},      {"//metrics", "landing"},
      {"/METRICS", "landing"},     {"/metrics/x", "landing"},     {"/roleport", "roleport"},
      {"/static/", "static"},      {"/static/a/b", "static"},     {"/static", "landing"},
      {"/static/deep/x", "deep"},  {"/favicon.ico", "landing"},   {"/", "landing"},
      {"*", "landing"},
  };
  for (const auto& c : cases) EXPECT_EQ(Route(router, c.path), c.want) << c.path;
}

TEST(RouterTest, WithoutCatchAllAnswers404) {
  Router router;
  ASSERT_TRUE(router.Handle("/metrics", Tag("metrics")).ok());
  Request r;
  r.path = "/other";
  RecordingResponseWriter w;
  router.Serve(w, r);
  EXPECT_EQ(w.Status(), 404);
  EXPECT_EQ(w.Body(), "404 page not found\n");
  EXPECT_EQ(w.GetHeader("Content-Type"), "text/plain; charset=utf-8");
}

TEST(RouterTest, RejectsBadRegistrations) {
  Router router;
  ASSERT_TRUE(router.Handle("/roleport", Tag("a")).ok());
  platform::Error dup = router.Handle("/roleport", Tag("b"));
  EXPECT_EQ(dup.message(), "http: multiple registrations for /roleport");
  EXPECT_EQ(router.Handle("", Tag("c")).message(), "http: invalid pattern");
  EXPECT_EQ(router.Handle("/x", nullptr).message(), "http: nil handler");
  EXPECT_EQ(Route(router, "/roleport"), "a");  // the first registration stays
}

}  // namespace
}  // namespace platform::http
