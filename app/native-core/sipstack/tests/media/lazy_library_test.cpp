// Libraries opened at their first use: a symbol of a library that exists is
// the library's own; a missing library or symbol gives nullptr (logged), and
// asking again neither retries the opening nor throws.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "core/lazy_library.h"

namespace sipstack::core {
namespace {

TEST(LazyLibrary, GivesTheLibrarysSymbolsAndNullForWhatIsMissing) {
  struct Case {
    const char* library;
    const char* symbol;
    bool found;
  };
  const Case cases[] = {
      {"libm.so.6", "cos", true},
      {"libm.so.6", "no_such_function_here", false},
      {"libsipstack-no-such-library.so.0", "cos", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.library) + " " + c.symbol);
    LazyLibrary lib(c.library);
    for (int attempt = 0; attempt < 2; ++attempt) EXPECT_EQ(lib.symbol(c.symbol) != nullptr, c.found);
  }
  LazyLibrary m("libm.so.6");
  double (*cosine)(double) = m.function("cos", static_cast<double (*)(double)>(nullptr));
  ASSERT_NE(cosine, nullptr);
  EXPECT_DOUBLE_EQ(cosine(0.0), 1.0);
}

}  // namespace
}  // namespace sipstack::core
