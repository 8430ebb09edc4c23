// Navigation and pop-up decisions of the windows, and URL texts for logs.
#include "navigation_policy.h"

#include <gtest/gtest.h>

namespace host {
namespace {

TEST(NavigationPolicyTest, OriginOfAWebAddress) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://cc.example.com/home-page/embedded?t=1", "https://cc.example.com"},
      {"http://10.0.0.5:8080/app", "http://10.0.0.5:8080"},
      {"https://cc.example.com", "https://cc.example.com"},
      {"https://cc.example.com?next=/x", "https://cc.example.com?next="},  // the first "/" ends it
      {"cc.example.com/app", ""},
  };
  for (const auto& [url, origin] : cases) EXPECT_EQ(originOf(url), origin) << url;
}

// Local pages (file, data, about) load in the window, also inside a frame. An http or https
// address in the main frame means that sign-in has moved on to the application, so it is handed
// over; the same address in a frame is blocked, because an embedded page must not trigger the
// change of windows. Other schemes are blocked even in the main frame.
TEST(NavigationPolicyTest, SignInWindowHandsOverOnlyFromItsMainFrame) {
  using N = SignInNavigation;
  struct Case {
    const char* url;
    bool mainFrame;
    N expected;
  } cases[] = {
      {"file:///opt/app/ui/login/login", true, N::Allow},
      {"data:text/html,hi", false, N::Allow},
      {"about:blank", false, N::Allow},
      {"https://cc.example.com/home-page/embedded", true, N::HandOver},
      {"http://127.0.0.1:8181/", true, N::HandOver},
      {"https://cc.example.com/home-page/embedded", false, N::Block},  // an embedded frame
      {"http://ads.example.net/", false, N::Block},
      {"ftp://files.example.com/", true, N::Block},
      {"javascript:alert(1)", true, N::Block},
      {"HTTPS://cc.example.com/", true, N::Block},  // prefixes are exact
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decideSignInNavigation(c.url, c.mainFrame), c.expected) << c.url << " main=" << c.mainFrame;
  }
}

// Three separate rules can allow an address: a local scheme, the allowed origin (also behind
// "blob:"), or a loopback host. The origin has to agree in scheme, host and port, so leaving out
// 8443 is enough to be refused.
TEST(NavigationPolicyTest, MainWindowNavigation) {
  const std::string origin = "https://cc.example.com:8443";
  struct Case {
    const char* url;
    // Rows with an empty origin show which rules work without one: local schemes and loopback
    // hosts still pass, while the web address on port 8443 does not.
    const char* allowedOrigin;
    bool allowed;
  } cases[] = {
      {"data:text/html;base64,PGh0bWw+", "", true},
      {"about:blank", "", true},
      {"file:///tmp/x.html", "", true},
      {"https://cc.example.com:8443/calls", origin.c_str(), true},
      {"blob:https://cc.example.com:8443/5e1c-77", origin.c_str(), true},
      {"https://cc.example.com/calls", origin.c_str(), false},       // other port
      {"http://cc.example.com:8443/calls", origin.c_str(), false},   // other scheme
      {"https://cc.example.com:8443/calls", "", false},
      {"http://localhost:3000/x", "", true},
      {"ws://127.0.0.1:8181/", "", true},
      {"http://user@localhost/x", "", true},
      {"https://evil.example/?next=localhost", origin.c_str(), false},
      {"https://evil.example/127.0.0.1", origin.c_str(), false},
      {"http://localhost.evil.example/", origin.c_str(), false},
      {"http://127.0.0.1.evil.example/", origin.c_str(), false},
  };
  // The loopback rule looks at the host alone, after any user name and without the port. A search
  // through the whole URL would accept "?next=localhost", and a prefix test on the host would
  // accept "localhost.evil.example".
  for (const auto& c : cases) {
    EXPECT_EQ(mainWindowAllowsNavigation(c.url, c.allowedOrigin), c.allowed) << c.url << " / " << c.allowedOrigin;
  }
}

// A web address on the allowed origin opens a window of the host, other http and https addresses
// go to the system browser, and the remaining schemes are blocked.
TEST(NavigationPolicyTest, PopupsOpenWindowsOnlyForTheAllowedOrigin) {
  using P = PopupAction;
  // The second row begins with exactly this text and goes on with ".evil.example", so the
  // comparison has to end at the end of the host, not just test a prefix.
  const std::string origin = "https://cc.example.com";
  struct Case {
    const char* url;
    P fromMain;
    P fromSignIn;
  } cases[] = {
      {"https://cc.example.com/report?id=4", P::OpenWindow, P::OpenInBrowser},
      {"https://cc.example.com.evil.example/", P::OpenInBrowser, P::OpenInBrowser},
      {"http://cc.example.com/report", P::OpenInBrowser, P::OpenInBrowser},  // other scheme
      {"https://docs.example.org/help", P::OpenInBrowser, P::OpenInBrowser},
      {"mailto:agent@example.com", P::Block, P::Block},
      {"javascript:void(0)", P::Block, P::Block},
      {"about:blank", P::Block, P::Block},
      {"file:///etc/passwd", P::Block, P::Block},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decideMainWindowPopup(c.url, origin), c.fromMain) << c.url;
    // The sign-in decision takes no origin, so even the address that opens a window from the main
    // window goes to the browser here.
    EXPECT_EQ(decideSignInPopup(c.url), c.fromSignIn) << c.url;
  }
  // Every text begins with an empty prefix, so an empty origin must count as "nothing allowed" and
  // not as a match.
  EXPECT_EQ(decideMainWindowPopup("https://cc.example.com/x", ""), P::OpenInBrowser) << "no allowed origin";
}

TEST(NavigationPolicyTest, PopupWindowNavigation) {
  for (const char* url : {"http://a.example/", "https://a.example/", "data:,x", "about:blank", "file:///tmp/a"}) {
    EXPECT_TRUE(popupWindowAllowsNavigation(url)) << url;
  }
  // Unlike the main window, a pop-up does not accept blob addresses, and there is no origin to
  // compare them with.
  for (const char* url : {"ftp://a.example/", "custom-app://open", "javascript:1", "blob:https://a.example/1"}) {
    EXPECT_FALSE(popupWindowAllowsNavigation(url)) << url;
  }
}

// Session keys and tokens can sit in the query or the fragment, so the text is cut at whichever of
// "?" and "#" comes first: "/a#b?c" becomes "/a". A data URL keeps just the part up to its comma,
// or the bare scheme when it has none.
TEST(NavigationPolicyTest, UrlsInLogsLoseQueryAndFragment) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://cc.example.com/home?session=abc123&x=1", "https://cc.example.com/home"},
      {"https://cc.example.com/home#token=abc123", "https://cc.example.com/home"},
      {"https://cc.example.com/a#b?c", "https://cc.example.com/a"},
      {"file:///opt/app/ui/login/login", "file:///opt/app/ui/login/login"},
      // The connection-error page carries the failed URL, query included, in its data.
      {"data:text/html;base64,PCFET0NUWVBFIGh0bWw+", "data:text/html;base64,"},
      {"data:no-comma", "data:"},
      {"", ""},
  };
  for (const auto& [url, logged] : cases) EXPECT_EQ(urlForLog(url), logged) << url;
}

// Encoding works on bytes, not characters: the two UTF-8 bytes of an accented e become %C3%A9. The
// percent sign is encoded too, so "50%" turns into "50%25" and decodes back to the same path; a
// bare "#" or "?" would end the path early.
TEST(NavigationPolicyTest, FileUriEncodesEveryByteOutsideThePathCharacters) {
  const std::pair<const char*, const char*> cases[] = {
      {"/opt/app/ui/login/login", "file:///opt/app/ui/login/login"},
      {"/home/a b/#1/50%/what?/x", "file:///home/a%20b/%231/50%25/what%3F/x"},
      {"/tmp/semi;colon/[x]", "file:///tmp/semi%3Bcolon/%5Bx%5D"},
      {"/tmp/keep-._~!$&'()*+,=:@/", "file:///tmp/keep-._~!$&'()*+,=:@/"},
      {"/tmp/\xC3\xA9t\xC3\xA9", "file:///tmp/%C3%A9t%C3%A9"},
  };
  for (const auto& [path, uri] : cases) EXPECT_EQ(fileUri(path), uri) << path;
}

}  // namespace
}  // namespace host

#include "error_page.h"

namespace host {
namespace {

// Both values come from outside the page and land in its markup, so they are escaped before they
// are inserted. An ampersand must be replaced before the other characters, or in the same pass;
// otherwise "<" would end up as "&amp;lt;".
TEST(ErrorPageTest, ErrorTextAndUrlAreShownAsPlainText) {
  std::string page = connectionErrorPage("Could not connect: <refused> & \"gone\"", "http://a.example/?q='x'&y=<1>");
  EXPECT_NE(page.find("<p>Error: <code>Could not connect: &lt;refused&gt; &amp; &quot;gone&quot;</code></p>"),
            std::string::npos);
  EXPECT_NE(page.find("<p>URL: <code>http://a.example/?q=&#39;x&#39;&amp;y=&lt;1&gt;</code></p>"), std::string::npos);
  // A search backwards from position 0 can match at the very start alone, so this is a "begins
  // with" test.
  EXPECT_EQ(page.rfind("<!DOCTYPE html><html><head><title>Connection Error</title>", 0), 0u);
  EXPECT_NE(page.find("<button onclick='location.reload()'>Retry</button>"), std::string::npos);
  // Bytes outside ASCII pass through unchanged, so UTF-8 text stays whole.
  EXPECT_EQ(htmlEscape("plain \xC3\xA9 text"), "plain \xC3\xA9 text");
}

}  // namespace
}  // namespace host
