// Loading libsystemd on first use: what a missing or wrong library gives, and that a load sets
// every function.
#include "bus/sdbus.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace lodemark::bus {
namespace {

using ::testing::HasSubstr;

TEST(SdbusResolve, RefusesMissingLibrariesAndLibrariesWithoutTheFunctions) {
  struct Case {
    const char* library;
    std::string want;
  } cases[] = {
      {"liblodemark-no-such-library.so.0",
       "liblodemark-no-such-library.so.0: cannot open shared object file: No such file or "
       "directory"},
      // Loads fine but has none of them; the first one looked up is named.
      {"libm.so.6", "undefined symbol: sd_bus_add_filter"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.library);
    Result<Functions> f = Resolve(c.library);
    ASSERT_FALSE(f);
    EXPECT_THAT(f.error().message(), HasSubstr(c.want));
  }
}

TEST(SdbusLoad, SetsEveryFunctionFromTheSystemLibrary) {
  Result<Functions> f = Resolve(kLibrary);
  ASSERT_TRUE(f) << f.error().message();
  ASSERT_TRUE(Load()) << "a second load must not fail either";
  ASSERT_TRUE(Load());
  // The same library is loaded once per process, so both lookups find the same addresses.
#define LODEMARK_SDBUS_CHECK(name)      \
  EXPECT_NE(f->name, nullptr) << #name; \
  EXPECT_EQ(reinterpret_cast<void*>(sym.name), reinterpret_cast<void*>(f->name)) << #name;
  LODEMARK_SDBUS_FUNCTIONS(LODEMARK_SDBUS_CHECK)
#undef LODEMARK_SDBUS_CHECK
}

}  // namespace
}  // namespace lodemark::bus
