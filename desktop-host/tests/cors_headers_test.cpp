/*
 * Checks the no-cache headers added to requests, the test for web addresses, and the allow-list of
 * address patterns built from the application's origin.
 */
#include "cors_headers.h"

#include <gtest/gtest.h>

namespace host::test {
namespace {

const std::string kApp = "https://agent.example.com";

TEST(CorsHeadersTest, NoCacheHeadersAreAddedBesideTheRequestsOwn) {
  // The request's own lower-case header stays as it is, and the added ones follow in a fixed
  // order, which the comparison also checks.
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

// Only the application's own origin and the backend's host are read across origins.
TEST(CorsHeadersTest, AllowListHoldsTheApplicationAndTheBackend) {
  EXPECT_EQ(corsAllowList(kApp), (std::vector<std::string>{"https://agent.example.com/*", "http://127.0.0.1/*"}));
  // Patterns carry no port, so a local application and the backend share one entry.
  EXPECT_EQ(corsAllowList("http://127.0.0.1:8181"), (std::vector<std::string>{"http://127.0.0.1/*"}));
  // User name and port are both dropped.
  EXPECT_EQ(corsAllowList("https://user@pbx.example:8443"),
            (std::vector<std::string>{"https://pbx.example/*", "http://127.0.0.1/*"}));
  // An origin without a host adds nothing.
  EXPECT_EQ(corsAllowList(""), (std::vector<std::string>{"http://127.0.0.1/*"}));
  EXPECT_EQ(corsAllowList("file:///opt/app/ui/"), (std::vector<std::string>{"http://127.0.0.1/*"}));
}

}  // namespace
}  // namespace host::test
