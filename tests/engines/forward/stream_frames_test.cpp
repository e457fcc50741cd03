// The carrier's frames and the per-stream window, without I/O.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "engines/forward/wire/streams.hpp"

namespace tavrin::forward::wire {
namespace {

using Bytes = std::vector<std::uint8_t>;

Result<StreamHeader> header(const Bytes& bytes) {
  return decodeStreamHeader(std::span<const std::uint8_t, kStreamHeaderSize>(bytes.data(), kStreamHeaderSize));
}

std::span<const std::uint8_t> bodyOf(const StreamControl& frame) { return frame.span().subspan(kStreamHeaderSize); }

TEST(StreamFrames, ControlFramesCarryTheirStreamAndBody) {
  const auto open = encodeOpen(0x01020304, "home.web");
  auto h = header(Bytes(open.span().begin(), open.span().end()));
  ASSERT_TRUE(h) << h.error().text();
  EXPECT_EQ(h->type, StreamType::open);
  EXPECT_EQ(h->id, 0x01020304u);
  EXPECT_EQ(h->length, open.size - kStreamHeaderSize);
  auto name = decodeOpenBody(bodyOf(open));
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, "home.web");

  const auto window = encodeWindow(9, 0x00fedcba);
  h = header(Bytes(window.span().begin(), window.span().end()));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->type, StreamType::window);
  auto increment = decodeWindowBody(bodyOf(window));
  ASSERT_TRUE(increment);
  EXPECT_EQ(*increment, 0x00fedcbau);

  for (auto [frame, type] : {std::pair{encodeEnd(7), StreamType::end}, std::pair{encodeReset(8), StreamType::reset}}) {
    EXPECT_EQ(frame.size, kStreamHeaderSize);
    h = header(Bytes(frame.span().begin(), frame.span().end()));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->type, type);
    EXPECT_EQ(h->length, 0u);
  }

  std::array<std::uint8_t, kStreamHeaderSize> data{};
  putStreamHeader(data.data(), StreamType::data, 5, kMaxStreamData);
  h = header(Bytes(data.begin(), data.end()));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->type, StreamType::data);
  EXPECT_EQ(h->length, kMaxStreamData);
}

TEST(StreamFrames, HeadersOutsideTheirTypesRulesAreRefused) {
  const struct {
    const char* what;
    Bytes bytes;
  } cases[] = {
      {"unknown type", {0x25, 0, 0, 0, 1, 0, 0}},
      {"a message type", {0x10, 0, 0, 0, 1, 0, 1}},
      {"stream 0", {0x21, 0, 0, 0, 0, 0, 1}},
      {"empty data", {0x21, 0, 0, 0, 1, 0, 0}},
      {"end with a body", {0x22, 0, 0, 0, 1, 0, 1}},
      {"reset with a body", {0x23, 0, 0, 0, 1, 0, 4}},
      {"short window", {0x24, 0, 0, 0, 1, 0, 3}},
      {"open without a name length", {0x20, 0, 0, 0, 1, 0, 1}},
      {"open over the text limit", {0x20, 0, 0, 0, 1, 0x02, 0x03}},
  };
  for (const auto& c : cases) EXPECT_FALSE(header(c.bytes)) << c.what;
}

TEST(StreamFrames, BodiesThatDoNotAddUpAreRefused) {
  const struct {
    const char* what;
    Bytes body;
  } opens[] = {
      {"length past the body", {0, 5, 'a', 'b'}},
      {"trailing byte", {0, 1, 'a', 'b'}},
      {"line feed in the name", {0, 2, 'a', '\n'}},
  };
  for (const auto& c : opens) EXPECT_FALSE(decodeOpenBody(c.body)) << c.what;
  EXPECT_FALSE(decodeWindowBody(Bytes{0, 0, 0, 0})) << "no room";
  EXPECT_FALSE(decodeWindowBody(Bytes{0, 0, 1})) << "short";
}

TEST(StreamWindows, TheSenderStaysWithinTheRoomItWasGiven) {
  SendWindow send;
  EXPECT_EQ(send.room(), kStreamWindow);
  send.take(kStreamWindow);
  EXPECT_EQ(send.room(), 0u);
  EXPECT_TRUE(send.grant(1000));
  EXPECT_EQ(send.room(), 1000u);
  // More room than the reader's buffer holds is a broken peer, and changes nothing.
  EXPECT_FALSE(send.grant(static_cast<std::uint32_t>(kStreamWindow)));
  EXPECT_EQ(send.room(), 1000u);
}

TEST(StreamWindows, TheReaderRefusesAnOverrunAndGivesRoomBackInQuarters) {
  ReceiveWindow receive;
  EXPECT_TRUE(receive.arrive(kStreamWindow));
  EXPECT_FALSE(receive.arrive(1)) << "past the window";
  EXPECT_EQ(receive.buffered(), kStreamWindow);

  // Small amounts handed on are kept back until a quarter of the window has gone.
  const std::size_t quarter = kStreamWindow / 4;
  EXPECT_EQ(receive.consume(quarter - 1), 0u);
  EXPECT_FALSE(receive.arrive(1)) << "no room given back yet";
  EXPECT_EQ(receive.consume(1), quarter);
  EXPECT_TRUE(receive.arrive(quarter));
  EXPECT_FALSE(receive.arrive(1));

  // What the sender holds and what the reader gives back agree over a long exchange.
  SendWindow send;
  ReceiveWindow reader;
  std::size_t moved = 0;
  for (int round = 0; round < 1000; ++round) {
    const std::size_t n = std::min<std::size_t>(send.room(), 70000);
    ASSERT_GT(n, 0u) << round;
    send.take(n);
    ASSERT_TRUE(reader.arrive(n)) << round;
    if (const auto back = reader.consume(n)) {
      ASSERT_TRUE(send.grant(back)) << round;
    }
    moved += n;
  }
  EXPECT_EQ(moved, std::size_t{1000} * 70000) << "a reader that keeps up never leaves the sender short";
}

// Sends and takes back room between a sender and a reader that keeps up, `rounds` times; the
// sender never runs short for long and never passes the room it was given.
void exchange(SendWindow& send, ReceiveWindow& reader, int rounds) {
  for (int round = 0; round < rounds; ++round) {
    const std::size_t n = std::min<std::size_t>(send.room(), 70000);
    ASSERT_GT(n, 0u) << round;
    send.take(n);
    ASSERT_TRUE(reader.arrive(n)) << round;
    if (const auto back = reader.consume(n)) {
      ASSERT_TRUE(send.grant(back)) << round;
    }
  }
}

// With a budget, a stream starts small, grows while the budget has room and gives room back to
// others when it runs short; whatever it does, its room is in the budget, and all of it comes back
// when the stream goes.
TEST(StreamWindows, AWindowGrowsWithinItsSessionsBudgetAndGivesItBack) {
  constexpr std::size_t kBudget = 8 << 20;
  const struct {
    const char* what;
    std::size_t othersHold;  // room other streams of the session hold
    std::size_t grownTo;
  } cases[] = {
      {"an empty budget", 0, kStreamWindow},
      {"a budget a quarter used", kBudget / 4, kStreamWindow},
      {"a budget half used", kBudget / 2, kStreamStartWindow},
      {"a full budget", kBudget - kStreamStartWindow, kStreamStartWindow},
  };
  for (const auto& c : cases) {
    auto budget = std::make_shared<StreamBudget>(kBudget);
    ASSERT_TRUE(budget->take(c.othersHold));
    ASSERT_TRUE(budget->take(kStreamStartWindow));
    {
      SendWindow send(kStreamStartWindow);
      ReceiveWindow reader(kStreamStartWindow, budget);
      exchange(send, reader, 200);
      EXPECT_EQ(reader.size(), c.grownTo) << c.what;
      EXPECT_EQ(budget->used(), c.othersHold + reader.size()) << c.what;
    }
    EXPECT_EQ(budget->used(), c.othersHold) << c.what << ": the window's room went back";
  }
}

TEST(StreamWindows, AGrownWindowShrinksBackWhenItsBudgetRunsShort) {
  constexpr std::size_t kBudget = 8 << 20;
  auto budget = std::make_shared<StreamBudget>(kBudget);
  ASSERT_TRUE(budget->take(kStreamStartWindow));
  SendWindow send(kStreamStartWindow);
  ReceiveWindow reader(kStreamStartWindow, budget);
  exchange(send, reader, 100);
  ASSERT_EQ(reader.size(), kStreamWindow);

  // New streams take the rest: past three quarters, the bulk stream holds back room it would give.
  const std::size_t others = kBudget - kStreamWindow;
  ASSERT_TRUE(budget->take(others));
  exchange(send, reader, 100);
  EXPECT_EQ(reader.size(), kStreamStartWindow);
  EXPECT_EQ(budget->used(), others + kStreamStartWindow);
  EXPECT_LE(send.room(), reader.size()) << "the sender holds no more room than the reader keeps";

  // Once they have gone, it grows again.
  budget->give(others);
  exchange(send, reader, 100);
  EXPECT_EQ(reader.size(), kStreamWindow);
}

TEST(StreamBudgets, TakingStopsAtTheCeilingAndTheBudget) {
  StreamBudget budget(1000);
  EXPECT_TRUE(budget.take(600, 700));
  EXPECT_FALSE(budget.take(200, 700)) << "past the ceiling";
  EXPECT_TRUE(budget.take(200));
  EXPECT_FALSE(budget.take(201, 5000)) << "a ceiling above the budget is the budget";
  EXPECT_EQ(budget.used(), 800u);
  budget.give(800);
  EXPECT_EQ(budget.used(), 0u);
}

TEST(StreamFeatures, AWordIsFoundOnlyWhole) {
  const struct {
    const char* words;
    bool found;
  } cases[] = {
      {"streams", true},       {"3f9a01c2 streams", true}, {"streams later", true},
      {"", false},             {"3f9a01c2", false},         {"streamsx", false},
      {"xstreams y", false},   {"a  streams", true},
  };
  for (const auto& c : cases) EXPECT_EQ(namesFeature(c.words, kStreamsFeature), c.found) << '"' << c.words << '"';
}

// A peer of an earlier version reads only "streams"; growing windows needs both words.
TEST(StreamFeatures, TheLoginNamesGrowingWindowsOnlyWithStreams) {
  const struct {
    bool streams, windows;
    const char* words;
  } cases[] = {{false, false, ""}, {false, true, ""}, {true, false, "streams"}, {true, true, "streams windows"}};
  for (const auto& c : cases) {
    const std::string words = streamFeatures(c.streams, c.windows);
    EXPECT_EQ(words, c.words);
    EXPECT_EQ(namesFeature(words, kStreamsFeature), c.streams) << words;
    EXPECT_EQ(namesFeature(words, kGrowingWindowsFeature), c.streams && c.windows) << words;
  }
}

}  // namespace
}  // namespace tavrin::forward::wire
