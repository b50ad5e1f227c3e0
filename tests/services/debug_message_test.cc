// DebugMessage and SeftaSetMessageSink: what reaches the host's sink, texts
// of any length, and swapping the sink while other threads deliver.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "frame/log.h"
#include "services/debug_message.h"
#include "sefta/debug.h"
#include "support/message_capture.h"

namespace {

std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = sefta::services::FormatV(format, args);
  va_end(args);
  return text;
}

TEST(DebugMessageTest, DeliversComponentLevelsAndFormattedText) {
  MessageCapture capture;
  EXPECT_TRUE(sefta::services::DebugSinkInstalled());
  DebugMessage(23, "Plain %d <%s> %X", 4, 7, 42, "name", 0xBEEFu);
  SEFTA_FAIL("SeftaOpenDb Invalid Parameter");
  SEFTA_INFO("iSefFindResEx Completed res %d", 8);
  SEFTA_TRACE("iFindNextObj: %s", "Alpha");

  const auto messages = capture.messages();
  ASSERT_EQ(messages.size(), 4u);
  struct Expected {
    int component, levelA, levelB;
    const char* text;
  };
  const Expected expected[] = {
      {23, 4, 7, "Plain 42 <name> BEEF"},
      {17, 9, 5, "SeftaOpenDb Invalid Parameter"},
      {17, 9, 10, "iSefFindResEx Completed res 8"},
      {17, 8, 10, "iFindNextObj: Alpha"}};
  for (size_t i = 0; i < messages.size(); ++i) {
    SCOPED_TRACE(expected[i].text);
    EXPECT_EQ(messages[i].component, expected[i].component);
    EXPECT_EQ(messages[i].levelA, expected[i].levelA);
    EXPECT_EQ(messages[i].levelB, expected[i].levelB);
    EXPECT_EQ(messages[i].text, expected[i].text);
  }
}

// Lengths around the stack buffer's size and far beyond it come out whole,
// from the sink and from FormatV alike.
TEST(DebugMessageTest, TextsOfAnyLengthArriveWhole) {
  MessageCapture capture;
  for (size_t length : {0u, 1u, 510u, 511u, 512u, 513u, 4096u, 100000u}) {
    SCOPED_TRACE(testing::Message() << "length " << length);
    const std::string body(length, 'x');
    const std::string expected = "[" + body + "]";
    capture.Clear();
    DebugMessage(17, "[%s]", 9, 5, body.c_str());
    ASSERT_EQ(capture.texts().size(), 1u);
    EXPECT_EQ(capture.texts()[0], expected);
    EXPECT_EQ(Format("[%s]", body.c_str()), expected);
  }
}

TEST(DebugMessageTest, NullFormatGivesTheEmptyText) {
  MessageCapture capture;
  DebugMessage(17, nullptr, 9, 5);
  ASSERT_EQ(capture.texts().size(), 1u);
  EXPECT_EQ(capture.texts()[0], "");
  EXPECT_EQ(Format(nullptr), "");
}

struct CountingSink {
  std::atomic<int> calls{0};
  static void Sink(void* context, int, int, int, const char*) {
    static_cast<CountingSink*>(context)->calls++;
  }
};

TEST(DebugMessageTest, NullSinkRestoresTheDefault) {
  CountingSink counter;
  SeftaSetMessageSink(&CountingSink::Sink, &counter);
  DebugMessage(17, "one", 9, 5);
  SeftaSetMessageSink(nullptr, &counter);
  EXPECT_FALSE(sefta::services::DebugSinkInstalled());
  DebugMessage(17, "dropped", 9, 5);
  EXPECT_EQ(counter.calls.load(), 1);
}

TEST(DebugMessageTest, NewSinkReplacesTheOld) {
  CountingSink first, second;
  SeftaSetMessageSink(&CountingSink::Sink, &first);
  DebugMessage(17, "to first", 9, 5);
  SeftaSetMessageSink(&CountingSink::Sink, &second);
  DebugMessage(17, "to second", 9, 5);
  SeftaSetMessageSink(nullptr, nullptr);
  EXPECT_EQ(first.calls.load(), 1);
  EXPECT_EQ(second.calls.load(), 1);
}

// A sink may call back into the library from its own thread: a nested
// message is delivered, and changing the sink from inside it does not hang.
struct ReentrantSink {
  std::vector<std::string> texts;
  static void Sink(void* context, int, int, int, const char* text) {
    auto* self = static_cast<ReentrantSink*>(context);
    self->texts.push_back(text);
    if (self->texts.size() == 1) {
      DebugMessage(17, "nested %d", 9, 10, 2);
      SeftaSetMessageSink(nullptr, nullptr);
    }
  }
};

TEST(DebugMessageTest, SinkMayCallBackIntoTheLibrary) {
  ReentrantSink sink;
  SeftaSetMessageSink(&ReentrantSink::Sink, &sink);
  DebugMessage(17, "outer", 9, 5);
  DebugMessage(17, "after removal", 9, 5);
  EXPECT_EQ(sink.texts, (std::vector<std::string>{"outer", "nested 2"}));
  EXPECT_FALSE(sefta::services::DebugSinkInstalled());
}

// Threads deliver while the main thread swaps between fresh sink contexts
// and no sink. Each context is destroyed as soon as the swap away from it
// returns, so a delivery that outlived its sink shows up under the address
// sanitizer, and the in-flight count catches it without one.
struct SwappedSink {
  std::atomic<int> running{0};
  std::atomic<int> delivered{0};
  std::atomic<int> malformed{0};
  static void Sink(void* context, int component, int levelA, int levelB,
                   const char* text) {
    auto* self = static_cast<SwappedSink*>(context);
    self->running++;
    const std::string s(text);
    if (component != 17 || levelA != 8 || levelB != 10 ||
        s.rfind("worker ", 0) != 0 || s.size() < 600) {
      self->malformed++;
    }
    self->delivered++;
    self->running--;
  }
};

TEST(DebugMessageTest, SwappingTheSinkWhileThreadsDeliver) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  const std::string padding(600, 'p');  // beyond the stack buffer
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; !stop; ++i) {
        SEFTA_TRACE("worker %d message %d %s", t, i, padding.c_str());
      }
    });
  }

  int delivered = 0;
  int malformed = 0;
  int stillRunning = 0;
  auto current = std::make_unique<SwappedSink>();
  SeftaSetMessageSink(&SwappedSink::Sink, current.get());
  // On a busy machine the workers may not have run yet: let the first sink
  // see a delivery before swapping, so the test always exercises one.
  for (int wait = 0; current->delivered.load() == 0 && wait < 10000; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (int swap = 0; swap < 300; ++swap) {
    std::unique_ptr<SwappedSink> next;
    if (swap % 3 != 2) next = std::make_unique<SwappedSink>();
    SeftaSetMessageSink(next ? &SwappedSink::Sink : nullptr, next.get());
    if (current) {
      stillRunning += current->running.load();
      delivered += current->delivered.load();
      malformed += current->malformed.load();
    }
    current = std::move(next);  // the old context dies here
    std::this_thread::yield();
  }
  SeftaSetMessageSink(nullptr, nullptr);
  stop = true;
  for (auto& worker : workers) worker.join();

  EXPECT_EQ(stillRunning, 0) << "a swap returned while the old sink ran";
  EXPECT_EQ(malformed, 0);
  EXPECT_GT(delivered, 0);
}

}  // namespace
