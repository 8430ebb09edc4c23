/*
 * Checks two ways of reading the same config.json: line scanners that look for one key as text and
 * return an int or a bool, and a reader that needs the whole file to be valid JSON and fills a
 * SessionWindowConfig. The fixture writes one text after another into a file of its own temporary
 * folder, and each table row pairs a text with the value it must give. The last test passes such
 * window settings to effectiveMode, which settles the mode for a given width and height.
 */
#include "host_config.h"
#include "test_support.h"

namespace host::test {
namespace {

class HostConfigTest : public ::testing::Test {
 protected:
  // Every call writes to the same file, so a path returned earlier shows the latest text.
  std::string write(const std::string& text) {
    writeFile(path_, text);
    return path_;
  }
  // Must stay declared before path_: members are initialised in declaration order, and path_ is
  // built from this folder.
  TempDir dir_;
  std::string path_ = dir_ / "config.json";
};

// The number may be quoted or bare, and reading stops at the first character that does not fit, so
// "9000x" gives 9000. A number too big for an int gives the fallback, while -5 and 0 come back
// unchanged: the scanner checks no port range. A line with the key but no value does not end the
// search, which is why the row with 9000 on the next line gives 7000.
TEST_F(HostConfigTest, PortLineScanner) {
  struct Case {
    const char* file;
    int port;
  } cases[] = {
      {"{\"port\": \"9000\"}", 9000},
      {"{\"port\": 9000}", 9000},  // a plain JSON number
      {"{\"port\":9000,\"debugEnabled\":true}", 9000},
      {"{\"port\": 9000 }\n", 9000},
      {"{\"port\": -5}", -5},
      {"{\"port\": null}", 8181},
      {"{\"port\": 99999999999}", 8181},
      {"{\"port\": \"9000x\"}", 9000},
      {"{\"port\": \"abc\"}", 8181},
      {"{\"port\": \"\"}", 8181},
      {"{\"port\": \"99999999999\"}", 8181},
      {"{\"port\": \" -5\"}", -5},
      {"{\"port\": \"0\"}", 0},
      {"{\n  \"port\": 9000,\n  \"x\": {\"port\": \"7000\"}\n}", 9000},  // the first line with a value
      {"{\n  \"port\":\n  9000, \"x\": {\"port\": \"7000\"}\n}", 7000},
      {"{\"port\"\n: \"9000\"}", 8181},  // the colon must be on the key's line
      {"{\"Port\": \"9000\"}", 8181},
      {"{\"port\": \"9000\",}\r\n", 9000},  // invalid JSON does not matter
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(readIntKey(write(c.file), "port", 8181), c.port);
  }
  EXPECT_EQ(readIntKey(dir_ / "missing.json", "port", 8181), 8181);
  EXPECT_EQ(readIntKey("", "port", 8181), 8181);
}

// Unlike the port scanner, this one stops at the first line that has the key and a colon, even
// when no usable value follows. The fallback differs between rows to show where a result comes
// from: "yes" returns false with one fallback and true with the other, so it was not understood.
TEST_F(HostConfigTest, DebugEnabledLineScanner) {
  struct Case {
    const char* file;
    bool fallback;
    bool value;
  } cases[] = {
      {"{\"debugEnabled\": true}", false, true},
      {"{\"debugEnabled\": false}", true, false},
      {"{\"debugEnabled\":true,\"x\":1}", false, true},
      {"{\"debugEnabled\": \"yes\"}", false, false},
      {"{\"debugEnabled\": \"yes\"}", true, true},
      {"{\"debugEnabled\": \"true\"}", false, true},
      // Only the key's own value counts, not a later key's on the same line.
      {"{\"debugEnabled\": false, \"alwaysOnTop\": true}", true, false},
      {"{\"debugEnabled\": 0, \"alwaysOnTop\": true}", false, false},
      {"{\"alwaysOnTop\":true,\"debugEnabled\":false}", true, false},
      {"{\"debugEnabled\":\n true}", false, false},  // value on the next line: fallback
      // The first line with the key and a colon decides, even without a value.
      {"{\"debugEnabled\": null,\n\"debugEnabled\": true}", false, false},
      {"{\"debugEnabled\"\n\"debugEnabled\": true}", false, true},
      {"{\"debugEnabled\": true ,}\r\n", false, true},
      {"{\"debugEnabled\": trueish}", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(readBoolKey(write(c.file), "debugEnabled", c.fallback), c.value);
  }
  EXPECT_TRUE(readBoolKey(dir_ / "missing.json", "debugEnabled", true));
}

TEST_F(HostConfigTest, SessionConfigReader) {
  struct Case {
    const char* name;
    const char* file;
    SessionWindowConfig expected;
  };
  SessionWindowConfig d;  // defaults
  // Starts from the defaults, so a row names only the fields its text changes. The parameter is
  // auto because each lambda has its own type.
  auto with = [&](auto change) {
    SessionWindowConfig c;
    change(c);
    return c;
  };
  // Fractions are cut toward zero: 800.7 gives 800 and -1.5 gives -1. A value of the wrong type or
  // outside the int range leaves just that field at its default, while text that is not valid JSON
  // leaves all of them there.
  Case cases[] = {
      {"empty object", "{}", d},
      {"not JSON", "ui", d},
      {"trailing comma", R"({"ui":{"interfaceMode":"minimal"},})", d},
      {"comment", "{\"ui\":{\"interfaceMode\":\"minimal\"}} // note", d},
      {"root not object", R"([{"ui":{"interfaceMode":"minimal"}}])", d},
      {"ui not object", R"({"ui":"minimal"})", d},
      {"mode outside ui", R"({"interfaceMode":"minimal","ui":{}})", d},
      {"mode kept as written", R"({"ui":{"interfaceMode":"Minimal"}})", with([](auto& c) { c.interfaceMode = "Minimal"; })},
      {"empty mode", R"({"ui":{"interfaceMode":""}})", d},
      {"always on top", R"({"ui":{"alwaysOnTop":true}})", with([](auto& c) { c.alwaysOnTop = true; })},
      {"always on top string", R"({"ui":{"alwaysOnTop":"true"}})", d},
      {"always on top number", R"({"ui":{"alwaysOnTop":1}})", d},
      {"full record",
       R"({"port":"9000","debugEnabled":true,"ui":{"interfaceMode":"minimal","alwaysOnTop":true,
          "minimalWindow":{"width":640,"height":200,"corner":"top-left","offsetX":-3,"offsetY":40},
          "fullLayoutThreshold":{"width":1200,"height":700}}})",
       with([](auto& c) {
         // The values are positional, so reordering the fields of SessionWindowConfig changes what
         // this row expects.
         c = {"minimal", true, 640, 200, "top-left", -3, 40, 1200, 700};
       })},
      {"width 500.9", R"({"ui":{"minimalWindow":{"width":500.9,"height":-1.5}}})",
       with([](auto& c) { c.minimalHeight = -1; })},
      {"width as string", R"({"ui":{"minimalWindow":{"width":"600","offsetX":null,"offsetY":[1]}}})", d},
      {"width out of range", R"({"ui":{"minimalWindow":{"width":3000000000,"height":1e12}}})", d},
      {"corner empty", R"({"ui":{"minimalWindow":{"corner":""}}})", d},
      {"corner number", R"({"ui":{"minimalWindow":{"corner":5}}})", d},
      {"minimalWindow not object", R"({"ui":{"minimalWindow":[640,200]}})", d},
      {"threshold", R"({"ui":{"fullLayoutThreshold":{"width":800.7}}})", with([](auto& c) { c.thresholdWidth = 800; })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionWindowConfig got = readSessionConfig(write(c.file));
    EXPECT_EQ(got.interfaceMode, c.expected.interfaceMode);
    EXPECT_EQ(got.alwaysOnTop, c.expected.alwaysOnTop);
    EXPECT_EQ(got.minimalWidth, c.expected.minimalWidth);
    EXPECT_EQ(got.minimalHeight, c.expected.minimalHeight);
    EXPECT_EQ(got.corner, c.expected.corner);
    EXPECT_EQ(got.offsetX, c.expected.offsetX);
    EXPECT_EQ(got.offsetY, c.expected.offsetY);
    EXPECT_EQ(got.thresholdWidth, c.expected.thresholdWidth);
    EXPECT_EQ(got.thresholdHeight, c.expected.thresholdHeight);
  }
  EXPECT_EQ(readSessionConfig(dir_ / "missing.json").interfaceMode, "full");
}

// The file is invalid JSON only because of its last comma. The scanners never parse it as a whole
// and still find their keys; the session reader gives up on all of it, so the mode is "full"
// although the text says "minimal".
TEST_F(HostConfigTest, TrailingCommaLeavesLineScannersWorking) {
  std::string path = write("{\n  \"port\": \"9000\",\n  \"debugEnabled\": true,\n  \"ui\": {\"interfaceMode\": \"minimal\"},\n}\n");
  EXPECT_EQ(readIntKey(path, "port", 8181), 9000);
  EXPECT_TRUE(readBoolKey(path, "debugEnabled", false));
  EXPECT_EQ(readSessionConfig(path).interfaceMode, "full");
}

// One side below its threshold is enough: 959x600 is too narrow and 960x479 too low, while 960x480
// meets both limits and counts as full.
TEST(EffectiveMode, MinimalOnlyBelowTheThreshold) {
  SessionWindowConfig minimal;
  minimal.interfaceMode = "minimal";
  SessionWindowConfig capital;
  capital.interfaceMode = "Minimal";
  EXPECT_EQ(effectiveMode(minimal, 959, 600), "minimal");
  EXPECT_EQ(effectiveMode(minimal, 960, 480), "full");
  EXPECT_EQ(effectiveMode(minimal, 960, 479), "minimal");
  // A negative size is compared like any other number, so -1 is below the width threshold.
  EXPECT_EQ(effectiveMode(minimal, -1, 5000), "minimal");
  // The reader keeps "Minimal" as written; here the comparison is exact, so that spelling means
  // full.
  EXPECT_EQ(effectiveMode(capital, 100, 100), "full");
  EXPECT_EQ(effectiveMode(SessionWindowConfig(), 100, 100), "full");
}

}  // namespace
}  // namespace host::test
