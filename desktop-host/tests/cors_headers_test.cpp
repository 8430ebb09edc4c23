#include "cors_headers.h"

#include <gtest/gtest.h>

namespace host::test {
namespace {

const std::string kApp = "https://agent.example.com";

TEST(CorsHeadersTest, AdmittedOrigins) {
  struct Case {
    const char* origin;
    bool admitted;
  } cases[] = {
      {"https://agent.example.com", true},
      {"http://127.0.0.1:8181", true},
      {"https://localhost", true},
      {"http://localhost:3000", true},
      {"", false},  // no Origin: no help with credentials
      {"null", false},
      {"https://agent.example.com:8443", false},
      {"http://agent.example.com", false},
      {"https://evil.example", false},
      {"http://localhost.evil.example", false},
      {"http://127.0.0.1.evil.example", false},
      {"http://evil.example/?localhost", false},
      {"http://localhost/path", false},
      {"http://user@localhost", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(originAdmitted(c.origin, kApp), c.admitted) << c.origin;
  }
  EXPECT_FALSE(originAdmitted("https://agent.example.com", ""));
  EXPECT_TRUE(originAdmitted("http://127.0.0.1", ""));
}

TEST(CorsHeadersTest, NoCacheHeadersAreAddedBesideTheRequestsOwn) {
  HeaderList request = {{"Accept", "*/*"}, {"cache-control", "max-age=60"}};
  HeaderList expected = {{"Accept", "*/*"},
                         {"cache-control", "max-age=60"},
                         {"Cache-Control", "no-cache, no-store, must-revalidate"},
                         {"Pragma", "no-cache"},
                         {"Expires", "0"}};
  EXPECT_EQ(withNoCacheHeaders(request), expected);
  for (const char* url : {"http://a/", "https://a/b"}) EXPECT_TRUE(isWebRequestUrl(url)) << url;
  for (const char* url : {"ws://127.0.0.1:8181", "data:text/html,x", "file:///a", "HTTP://a/", "about:blank"}) {
    EXPECT_FALSE(isWebRequestUrl(url)) << url;
  }
}

TEST(CorsHeadersTest, PreflightAnsweredForAdmittedOriginsOnly) {
  auto answer = preflightAnswer("OPTIONS",
                                {{"origin", kApp},
                                 {"ACCESS-CONTROL-REQUEST-METHOD", "PUT"},
                                 {"Access-Control-Request-Headers", "X-One, X-Two"}},
                                kApp);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 204);
  EXPECT_EQ(answer->statusText, "No Content");
  EXPECT_EQ(answer->mimeType, "text/plain");
  HeaderList expected = {{"Access-Control-Allow-Origin", kApp},
                         {"Access-Control-Allow-Credentials", "true"},
                         {"Access-Control-Allow-Methods", "PUT"},
                         {"Access-Control-Allow-Headers", "X-One, X-Two"},
                         {"Access-Control-Max-Age", "86400"},
                         {"Vary", "Origin"}};
  EXPECT_EQ(answer->headers, expected);

  // Defaults for what is not asked for; the last entry of a name counts.
  answer = preflightAnswer("OPTIONS", {{"Origin", "https://evil.example"}, {"Origin", "http://localhost:5000"}}, kApp);
  ASSERT_TRUE(answer);
  EXPECT_EQ(lastHeaderValue(answer->headers, "access-control-allow-origin"), "http://localhost:5000");
  EXPECT_EQ(lastHeaderValue(answer->headers, "Access-Control-Allow-Methods"),
            "GET, POST, PUT, PATCH, DELETE, OPTIONS, HEAD");
  EXPECT_EQ(lastHeaderValue(answer->headers, "Access-Control-Allow-Headers"), "*");

  // Left to the server: another method, no Origin, a foreign or "null" one.
  EXPECT_FALSE(preflightAnswer("options", {{"Origin", kApp}}, kApp));
  EXPECT_FALSE(preflightAnswer("GET", {{"Origin", kApp}}, kApp));
  EXPECT_FALSE(preflightAnswer("OPTIONS", {}, kApp));
  EXPECT_FALSE(preflightAnswer("OPTIONS", {{"Origin", "https://evil.example"}}, kApp));
  EXPECT_FALSE(preflightAnswer("OPTIONS", {{"Origin", "null"}}, kApp));
}

TEST(CorsHeadersTest, ResponseHeadersReplacedForAdmittedOriginsOnly) {
  HeaderList response = {{"Content-Type", "application/json"},
                         {"access-control-allow-origin", "https://other.example"},
                         {"Access-Control-Max-Age", "5"},
                         {"Vary", "Accept-Encoding"}};
  auto out = rewrittenResponseHeaders({{"Origin", kApp}}, response, kApp);
  ASSERT_TRUE(out);
  HeaderList expected = {
      {"Content-Type", "application/json"},
      {"Vary", "Accept-Encoding"},
      {"Access-Control-Allow-Origin", kApp},
      {"Access-Control-Allow-Credentials", "true"},
      {"Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS, HEAD"},
      {"Access-Control-Allow-Headers", "*"},
      {"Access-Control-Expose-Headers",
       "Content-Length, Content-Range, Content-Type, Authorization, X-Requested-With, ETag, Location"},
      {"Vary", "Origin"}};
  EXPECT_EQ(*out, expected);
  // The server's own policy stays for everybody else.
  EXPECT_FALSE(rewrittenResponseHeaders({}, response, kApp));
  EXPECT_FALSE(rewrittenResponseHeaders({{"Origin", ""}}, response, kApp));
  EXPECT_FALSE(rewrittenResponseHeaders({{"Origin", "https://evil.example"}}, response, kApp));
  EXPECT_FALSE(rewrittenResponseHeaders({{"Origin", "null"}}, response, kApp));
}

}  // namespace
}  // namespace host::test
