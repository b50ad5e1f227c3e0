// The provider registry and the tracer provider behind SeftaSetTraceSink.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <string>
#include <vector>

#include "services/provider.h"
#include "sefta/debug.h"
#include "support/trace_lines.h"

namespace {

// Exercises a registry that maps exact names to raw object pointers, then the tracer entry that
// SeftaSetTraceSink adds to it and takes away. The trace tests look the object up by name, call it
// through its interface and compare the lines the sink collected. Registrations outlive the call
// that made them, so each test that adds one must also see it removed.
constexpr const char* kTracer = "xo_tracer::IXoLog";

TEST(ProviderTest, RegistryFindsReplacesAndRemoves) {
  int first = 0, second = 0;
  uint16_t status = 0;
  EXPECT_EQ(HUXLoadProvider("test::IUnknownInterface", &status), nullptr);
  EXPECT_EQ(status, 1);

  HUXRegisterProvider("test::IThing", &first);
  status = 0;
  EXPECT_EQ(HUXLoadProvider("test::IThing", &status), &first);
  EXPECT_EQ(status, 0) << "left as it was on success";
  EXPECT_EQ(HUXLoadProvider("test::ithing", &status), nullptr)
      << "names are exact";

  HUXRegisterProvider("test::IThing", &second);
  EXPECT_EQ(HUXLoadProvider("test::IThing", nullptr), &second);

  // A null object removes the entry. This has to come before the test returns, because the
  // registry holds the addresses of the locals first and second.
  HUXRegisterProvider("test::IThing", nullptr);
  status = 0;
  EXPECT_EQ(HUXLoadProvider("test::IThing", &status), nullptr);
  EXPECT_EQ(status, 1);
}

TEST(ProviderTest, NullNamesAreHarmless) {
  int object = 0;
  HUXRegisterProvider(nullptr, &object);
  uint16_t status = 0;
  EXPECT_EQ(HUXLoadProvider(nullptr, &status), nullptr);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(HUXLoadProvider(nullptr, nullptr), nullptr);
}

// Calls the provider as the library's tracer does: through the interface,
// with the variable arguments as a va_list.
void Trace(xo_tracer::IXoLog* log, uint16_t component, uint32_t level,
           const char* format, ...) {
  va_list args;
  va_start(args, format);
  log->Trace(component, level, format, args);
  va_end(args);
}

class TraceSinkTest : public ::testing::Test {
 protected:
  // Runs even when an ASSERT ends a test early, and before lines_ is destroyed, so the sink is not
  // left with a dead context.
  void TearDown() override { SeftaSetTraceSink(nullptr, nullptr); }
  std::vector<TraceLine> lines_;
};

TEST_F(TraceSinkTest, ProviderForwardsFormattedLines) {
  SeftaSetTraceSink(&CollectTraceLine, &lines_);
  uint16_t status = 0;
  auto* log = static_cast<xo_tracer::IXoLog*>(HUXLoadProvider(kTracer, &status));
  ASSERT_NE(log, nullptr);
  EXPECT_EQ(status, 0);

  // The second line comes to 7 + 3000 + 8 = 3015 characters, so a formatter that cuts long texts
  // fails the comparison.
  const std::string longName(3000, 'n');
  Trace(log, 17, 10, "iSeftaInit Called");
  Trace(log, 5, 3, "object %s id %lld", longName.c_str(), 4711LL);
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(lines_[0].component, 17);
  EXPECT_EQ(lines_[0].level, 10u);
  EXPECT_EQ(lines_[0].text, "iSeftaInit Called");
  EXPECT_EQ(lines_[1].component, 5);
  EXPECT_EQ(lines_[1].level, 3u);
  EXPECT_EQ(lines_[1].text, "object " + longName + " id 4711");
}

// The library's tracer keeps the provider it loaded: after the sink is
// removed the same object stays callable and drops the lines, and a new
// lookup finds no provider.
TEST_F(TraceSinkTest, RemovedSinkUnregistersAndDropsLines) {
  SeftaSetTraceSink(&CollectTraceLine, &lines_);
  auto* log = static_cast<xo_tracer::IXoLog*>(HUXLoadProvider(kTracer, nullptr));
  ASSERT_NE(log, nullptr);

  // The null function alone turns the sink off; the context passed with it is still valid, yet
  // lines_ must stay empty.
  SeftaSetTraceSink(nullptr, &lines_);
  uint16_t status = 0;
  EXPECT_EQ(HUXLoadProvider(kTracer, &status), nullptr);
  EXPECT_EQ(status, 1);
  log->AddRef();
  Trace(log, 17, 10, "dropped %d", 1);
  // The pair is balanced, and log is used again below, so this Release must not destroy the
  // object.
  log->Release();
  EXPECT_TRUE(lines_.empty());

  std::vector<TraceLine> later;
  SeftaSetTraceSink(&CollectTraceLine, &later);
  EXPECT_EQ(HUXLoadProvider(kTracer, nullptr), log);
  Trace(log, 17, 10, "back %d", 2);
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].text, "back 2");
}

}  // namespace
