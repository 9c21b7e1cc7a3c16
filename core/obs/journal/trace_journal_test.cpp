#include "core/obs/journal/trace_journal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/obs/journal/bounded_queue.h"
#include "core/obs/journal/journal_fixture_test.h"
#include "core/obs/journal/journal_ring.h"
#include "core/obs/log.h"
#include "core/obs/log_setup.h"

namespace qv::obs {
namespace detail_trace_journal_test {

const std::string kEllipsis = "\xE2\x80\xA6";

JournalEntry entry(std::string_view lvl, std::string message, std::string fields = {},
                   std::string target = "qv::svc::t") {
  JournalEntry e;
  e.ts = 42;
  e.lvl = lvl;
  e.target = std::move(target);
  e.message = std::move(message);
  e.fields = std::move(fields);
  return e;
}

TEST(JournalRingBounds, KeepsTheNewestByCountAndBySize) {
  JournalRing ring;
  for (int i = 0; i < 501; ++i) {
    JournalEntry e = entry("info", "m" + std::to_string(i));
    ring.push(e);
  }
  EXPECT_EQ(ring.size(), 500u);
  std::vector<std::string> kept;
  ring.visit_newest(1000, [&](const JournalEntry& e) { kept.push_back(e.message); });
  ASSERT_EQ(kept.size(), 500u);
  EXPECT_EQ(kept.front(), "m1");
  EXPECT_EQ(kept.back(), "m500");

  ring.clear();
  for (int i = 0; i < 400; ++i) {
    JournalEntry e = entry("info", std::string(600, 'm'), std::string(600, 'f'), "0123456789");
    ASSERT_EQ(e.accounted_size(), 1378u);
    ring.push(e);
  }
  EXPECT_EQ(ring.size(), 356u);
  EXPECT_LE(ring.accounted_bytes(), kRingMaxBytes);
  EXPECT_EQ(ring.accounted_bytes(), 356u * 1378u);
}

TEST(TraceQueue, RefusesWhenFullAndCountsTheDrop) {
  BoundedQueue<TraceJournalLine> queue(kTraceQueueCapacity);
  const JournalEntry e = entry("warn", "w");
  auto dropped = metrics_counter("journal.trace_dropped");
  const auto before = dropped->load();
  for (std::size_t i = 0; i < kTraceQueueCapacity; ++i) ASSERT_TRUE(detail::offer_trace_line(queue, e));
  EXPECT_EQ(dropped->load(), before);
  EXPECT_FALSE(detail::offer_trace_line(queue, e));
  EXPECT_EQ(dropped->load(), before + 1);

  TraceJournalLine got;
  EXPECT_EQ(queue.receive_until(std::chrono::steady_clock::now(), got), BoundedQueue<TraceJournalLine>::Recv::Item);
  EXPECT_TRUE(detail::offer_trace_line(queue, e));  // room again

  BoundedQueue<TraceJournalLine> closed(4);
  closed.close();
  EXPECT_FALSE(detail::offer_trace_line(closed, e));  // the receiving end is gone
  EXPECT_EQ(dropped->load(), before + 2);
  EXPECT_EQ(closed.receive_until(std::chrono::steady_clock::now() + std::chrono::hours(1), got),
            BoundedQueue<TraceJournalLine>::Recv::Closed);
}

TEST(TraceQueue, ReceiveWaitsUntilTheDeadline) {
  BoundedQueue<int> queue(2);
  int got = 0;
  EXPECT_EQ(queue.receive_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(5), got),
            BoundedQueue<int>::Recv::Timeout);
  std::thread sender([&] { queue.try_send(7); });
  EXPECT_EQ(queue.receive_until(std::chrono::steady_clock::now() + std::chrono::seconds(30), got),
            BoundedQueue<int>::Recv::Item);
  sender.join();
  EXPECT_EQ(got, 7);
}

TEST(TraceJournalLineFormat, CutsTheMessageAndOmitsAbsentMembers) {
  const TraceJournalLine plain = make_trace_journal_line(entry("info", "hello \"you\"", " k=v"));
  std::string out;
  append_trace_journal_json(out, plain);
  EXPECT_EQ(out, R"({"ts":42,"lvl":"info","t":"qv::svc::t","m":"hello \"you\" k=v"})" "\n");

  const TraceJournalLine longer = make_trace_journal_line(entry("debug", std::string(500, 'm'), std::string(500, 'f')));
  EXPECT_EQ(longer.m, std::string(500, 'm') + std::string(100, 'f') + kEllipsis);
  out.clear();
  append_trace_journal_json(out, longer);
  for (const char* member : {"\"s\":", "\"k\":", "\"sp\":", "\"pa\":"}) EXPECT_EQ(out.find(member), std::string::npos);
}

class TraceWriterTest : public JournalTest {
 protected:
  TraceWriter writer_{[this] { return std::optional(dir_.path()); }, clock_};

  TraceJournalLine line(std::string_view lvl, std::string m) { return make_trace_journal_line(entry(lvl, std::move(m))); }
  std::size_t file_lines() { return lines_of(trace_path()).size(); }
};

TEST_F(TraceWriterTest, BatchesLowLevelLinesAndFlushesWarningsAtOnce) {
  // Debug lines every half second: the one-second wait never runs out, so they
  // go out in batches of 64.
  for (int i = 0; i < 63; ++i) {
    clock_.advance(500);
    writer_.on_line(line("debug", "d" + std::to_string(i)));
  }
  EXPECT_FALSE(std::filesystem::exists(trace_path()));
  writer_.on_line(line("debug", "d63"));
  EXPECT_EQ(file_lines(), 64u);
  EXPECT_EQ(mode_of(trace_path()), 0600u);

  writer_.on_line(line("info", "i"));
  EXPECT_EQ(file_lines(), 64u);
  writer_.on_line(line("warn", "w"));  // writes the waiting line with it
  EXPECT_EQ(file_lines(), 66u);
  for (const char* lvl : {"error", "crash"}) {
    writer_.on_line(line(lvl, lvl));
    EXPECT_EQ(writer_.batch_size(), 0u) << lvl;
  }

  // A lone line waits for an idle second after the last flush.
  writer_.on_line(line("debug", "late"));
  clock_.advance(999);
  writer_.on_idle();
  EXPECT_EQ(writer_.batch_size(), 1u);
  clock_.advance(1);
  writer_.on_idle();
  EXPECT_EQ(writer_.batch_size(), 0u);
  auto lines = lines_of(trace_path());
  ASSERT_EQ(lines.size(), 69u);
  EXPECT_EQ(nlohmann::json::parse(lines.back()).at("m"), "late");
  EXPECT_EQ(nlohmann::json::parse(lines.front()).at("m"), "d0");
}

TEST_F(TraceWriterTest, RotatesThroughFourCopiesWithACountingFirstLine) {
  qv::obs::testing::set_journal_rotate_bytes(1000);
  const std::string base = trace_path().string();
  for (int i = 1; i <= 4; ++i) std::ofstream(base + "." + std::to_string(i)) << "copy" << i << "\n";
  auto dropped = metrics_counter("journal.trace_dropped");
  const std::string rotated_prefix = "trace window rotated: ";

  // Writes warnings until one rotates the file; gives the moved content.
  auto write_until_rotation = [&](const std::string& tag) {
    for (int i = 0;; ++i) {
      std::string before = read_file(trace_path());
      bool full = before.size() >= 1000;
      writer_.on_line(line("warn", tag + std::to_string(i) + std::string(100, '.')));
      if (full) return before;
    }
  };
  const std::string first_generation = write_until_rotation("before ");
  const std::size_t first_rows = lines_of(base + ".1").size();
  EXPECT_EQ(read_file(base + ".1"), first_generation);
  EXPECT_EQ(read_file(base + ".2"), "copy1\n");
  EXPECT_EQ(read_file(base + ".3"), "copy2\n");
  EXPECT_EQ(read_file(base + ".4"), "copy3\n");  // the old ".4" is gone
  auto lines = lines_of(trace_path());
  ASSERT_EQ(lines.size(), 2u);
  auto first = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(first.at("lvl"), "warn");
  EXPECT_EQ(first.at("t"), "qv::obs::journal");
  EXPECT_EQ(first.at("ts"), clock_.unix_ms());
  // The drops since the writer began include whatever this process dropped before.
  EXPECT_EQ(first.at("m"), rotated_prefix + std::to_string(first_rows) +
                               " rows written by this process into the generation just dropped, " +
                               std::to_string(dropped->load()) + " more dropped at the queue while it filled");

  // The next generation counts its rotation line, and only the new drops.
  for (int i = 0; i < 3; ++i) dropped->fetch_add(1);
  write_until_rotation("again ");
  const std::size_t second_rows = lines_of(base + ".1").size();
  EXPECT_EQ(nlohmann::json::parse(lines_of(base + ".1").at(0)).at("m").get<std::string>().substr(0, 22), rotated_prefix);
  EXPECT_EQ(nlohmann::json::parse(lines_of(trace_path()).at(0)).at("m"),
            rotated_prefix + std::to_string(second_rows) +
                " rows written by this process into the generation just dropped, 3 more dropped at the queue while it "
                "filled");
  EXPECT_EQ(read_file(base + ".2"), first_generation);
}

TEST_F(TraceWriterTest, WithoutDirectoryTheBatchIsDiscarded) {
  TraceWriter nowhere([] { return std::optional<std::filesystem::path>(); }, clock_);
  nowhere.on_line(line("warn", "w"));
  EXPECT_EQ(nowhere.batch_size(), 0u);
  EXPECT_FALSE(std::filesystem::exists(trace_path()));
}

// Through the process-wide queue and writer thread.
class TraceJournalPush : public JournalTest {
 protected:
  bool wait_for_line(std::string_view needle) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (read_file(trace_path()).find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
};

TEST_F(TraceJournalPush, QueuesOnlyOnceEnabledAndWhereTheLevelAllows) {
  journal_log_event(4, "qv::svc::push", "before the open", "");
  EXPECT_EQ(journal_ring().size(), 1u);

  enable_trace_journal_file();
  journal_log_event(2, "qv::svc::push", "info at level warn", "");
  log::debug("qv::svc::push", "own debug", {{"n", 1}});  // filtered from text, kept in the ring
  journal_log_event(3, "qv::svc::push", "marker warn 10.0.0.1", "");
  ASSERT_TRUE(wait_for_line("marker warn <ip>"));
  const std::string content = read_file(trace_path());
  EXPECT_EQ(content.find("before the open"), std::string::npos);
  EXPECT_EQ(content.find("info at level warn"), std::string::npos);
  EXPECT_EQ(content.find("own debug"), std::string::npos);

  std::vector<std::string> ring;
  journal_ring().visit_newest(10, [&](const JournalEntry& e) { ring.push_back(e.lvl == "debug" ? e.message + e.fields : e.message); });
  EXPECT_EQ(ring, (std::vector<std::string>{"before the open", "info at level warn", "own debug n=1",
                                            "marker warn <ip>"}));

  set_journal_level("debug");
  journal_log_event(1, "qv::svc::push", "debug now allowed", "");
  journal_log_event(4, "qv::svc::push", "second marker", "");
  ASSERT_TRUE(wait_for_line("second marker"));
  EXPECT_NE(read_file(trace_path()).find("debug now allowed"), std::string::npos);
}

}  // namespace detail_trace_journal_test
}  // namespace qv::obs
