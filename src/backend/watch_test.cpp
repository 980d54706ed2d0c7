/*
 * Tests the watch backend layer by layer: translating watcher events into source events, the
 * debouncer driven by a hand-advanced clock, the bounded channel and cancellation tokens, and then
 * whole watches on real temporary directories. Real-file tests start a watch, change files and
 * read from the receiver until a predicate holds or 20 s pass. Many write a sentinel file last, so
 * everything received before its event can be compared exactly. Fault tests swap in a notifier
 * that wraps the system one and fails on demand, plus a sink that captures logged messages. Thread
 * counts from /proc are compared before and after to show that each watch thread ends.
 */
#include "backend/watch.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "backend/local.hpp"
#include "events.hpp"
#include "testing/faulty_fs.hpp"
#include "testing/temp_dir.hpp"

namespace brindlex {

// Printed by gtest when an expectation on events fails.
void PrintTo(const SourceEvent& e, std::ostream* os) {
  *os << to_text(e.kind);
  // An empty path or target is left out, so an event with no paths prints as its kind alone.
  if (!e.path.bytes.empty()) *os << ' ' << e.path.bytes;
  if (!e.to.bytes.empty()) *os << " -> " << e.to.bytes;
}
// The kind is printed as its numeric value, followed by the rescan flag when set and then every
// path in order.
void PrintTo(const WatcherEvent& e, std::ostream* os) {
  *os << "kind " << static_cast<int>(e.kind) << (e.rescan ? " rescan" : "");
  for (const auto& p : e.paths) *os << ' ' << p;
}

namespace {

using namespace std::chrono_literals;
using test::ManualClock;
using test::ScopedTempDir;
using test::write_file;
using Kind = Notification::Kind;

// ---- Helpers -----------------------------------------------------------------------------------

// A sink that records events from any thread.
class LockedEventLog final : public events::Sink {
 public:
  // Installing itself as the global sink in the constructor and removing itself in the destructor
  // means only events emitted during this object's lifetime are recorded.
  LockedEventLog() { events::set_sink(this); }
  ~LockedEventLog() override { events::set_sink(nullptr); }
  // Accepting every target and level means nothing is filtered before emit, so tests see warnings
  // and errors alike.
  bool enabled(std::string_view, events::Level) override { return true; }
  void emit(std::string_view target, events::Level level, std::string_view message,
            std::span<const events::Field>) override {
    // emit can run on the watch thread while the test thread reads entries, hence the lock; the
    // fields are dropped and only target, level and message are kept.
    std::lock_guard lock(mu_);
    log_.push_back({std::string(target), level, std::string(message)});
  }
  struct Entry {
    std::string target;
    events::Level level;
    std::string message;
  };
  // Returns a copy taken under the lock, so the caller can iterate while further events are still
  // being emitted.
  std::vector<Entry> entries() const {
    std::lock_guard lock(mu_);
    return log_;
  }

 private:
  // Mutable so that the const entries() can take the lock.
  mutable std::mutex mu_;
  std::vector<Entry> log_;
};

// The kernel's calls with faults on demand: a failing init, add_watch failing from its n-th call,
// and a read whose records are thrown away and replaced by a queue overflow (changes lost).
class FaultyNotifier final : public Notifier {
 public:
  // A nonzero init_errno makes init fail with that errno without calling the system notifier at
  // all.
  std::atomic<int> init_errno{0};
  // Counts every add_watch call, failing or not, so a test can set fail_adds_from relative to the
  // calls a running watch has already made.
  std::atomic<int> adds{0};
  std::atomic<int> fail_adds_from{0};  // 1-based; 0: never
  std::atomic<int> add_errno{ENOSPC};
  std::atomic<bool> lose_next_read{false};

  Result<int> init() override {
    if (init_errno != 0) return fail(Error::io(init_errno));
    return system_notifier().init();
  }
  Result<int> add_watch(int fd, const std::string& path, std::uint32_t mask) override {
    const int n = ++adds;
    // With fail_adds_from = 3, calls 1 and 2 reach the system and call 3 and every later call fail
    // with add_errno, which is ENOSPC unless changed.
    if (fail_adds_from != 0 && n >= fail_adds_from) return fail(Error::io(add_errno));
    return system_notifier().add_watch(fd, path, mask);
  }
  void remove_watch(int fd, int wd) override { system_notifier().remove_watch(fd, wd); }
  Result<std::size_t> read(int fd, char* buf, std::size_t size) override {
    auto n = system_notifier().read(fd, buf, size);
    // Only a successful, non-empty read is replaced, and exchange clears the flag, so exactly one
    // read is lost; the kernel's records are discarded and a single overflow record with wd -1 is
    // returned with its own size, so nothing else in the buffer counts.
    if (n && *n > 0 && lose_next_read.exchange(false)) {
      inotify_event overflow{};
      overflow.wd = -1;
      overflow.mask = IN_Q_OVERFLOW;
      std::memcpy(buf, &overflow, sizeof overflow);
      return sizeof overflow;
    }
    return n;
  }
  void close(int fd) override { system_notifier().close(fd); }
};

// Each entry of /proc/self/task not starting with '.' is one thread of this process; the '.' test
// skips "." and "..".
std::size_t thread_count() {
  std::size_t n = 0;
  DIR* d = ::opendir("/proc/self/task");
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

// Waits (up to 10 s) for the process to be back at `count` threads; a joined thread may linger in
// /proc for a moment.
bool threads_back_to(std::size_t count) {
  // Polls every 10 ms for up to 1000 rounds, then checks once more, so a joined thread still
  // listed briefly does not fail the test.
  for (int i = 0; i < 1000; ++i) {
    if (thread_count() == count) return true;
    std::this_thread::sleep_for(10ms);
  }
  return thread_count() == count;
}

// The failure message carries the path, so a failed setup step says which directory it could not
// make.
void make_dir(const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0777), 0) << path; }
void rename_path(const std::string& from, const std::string& to) {
  ASSERT_EQ(::rename(from.c_str(), to.c_str()), 0) << from << " -> " << to;
}

// Matching either end means a rename to or from the path counts as well as a plain event on it.
bool mentions(const SourceEvent& e, const std::string& path) { return e.path.bytes == path || e.to.bytes == path; }

// Receives until `done` holds for what came so far, or 20 s pass (a loaded machine is slow, but a
// watch that works gets there long before).
std::vector<SourceEvent> receive_until(Receiver<SourceEvent>& rx,
                                       const std::function<bool(const std::vector<SourceEvent>&)>& done) {
  // done is checked before every receive, including with nothing received yet, so a predicate that
  // already holds returns an empty list at once.
  std::vector<SourceEvent> got;
  const auto limit = std::chrono::steady_clock::now() + 20s;
  while (!done(got) && std::chrono::steady_clock::now() < limit) {
    SourceEvent e;
    // Each wait is capped at 100 ms, so done is re-checked often and the overall 20 s limit is
    // never overshot by a long receive; TimedOut simply loops.
    const auto status = rx.recv(e, std::min(limit, std::chrono::steady_clock::now() + 100ms));
    if (status == RecvStatus::Received) got.push_back(std::move(e));
    // Closed means every sender is gone and nothing more can arrive, so waiting longer would only
    // burn the timeout.
    if (status == RecvStatus::Closed) break;
  }
  return got;
}

// Everything received up to the event about `sentinel`, which is left out.
std::vector<SourceEvent> receive_until_sentinel(Receiver<SourceEvent>& rx, const std::string& sentinel) {
  // Stops at the first event mentioning the sentinel; anything after it stays in the channel for
  // the next receive.
  auto got = receive_until(rx, [&](const auto& events) {
    return !events.empty() && mentions(events.back(), sentinel);
  });
  EXPECT_FALSE(got.empty()) << "the sentinel " << sentinel << " was never reported";
  // The last event is removed only if the sentinel was actually reached; on a timeout everything
  // received is returned unchanged.
  if (!got.empty() && mentions(got.back(), sentinel)) got.pop_back();
  return got;
}

bool has(const std::vector<SourceEvent>& events, const SourceEvent& e) {
  return std::find(events.begin(), events.end(), e) != events.end();
}

// A short debounce, still long enough for the two steps of one change to meet on a loaded machine.
WatchConfig fast(Notifier* notifier = &system_notifier()) { return WatchConfig{100ms, notifier}; }

// A watch of some paths with its receiver; cancelled and joined at the end of the test.
struct Watching {
  // The receiver is kept next to its watch, so a test reads events from the same object that owns
  // the watch.
  Receiver<SourceEvent> rx;
  Watch watch;
  // Cancelling before joining makes join return even if the thread is waiting on a full channel,
  // so no test leaves a watch thread behind.
  ~Watching() {
    watch.cancel();
    watch.join();
  }
};

// On a start failure a non-fatal failure is recorded and a default Watch is returned, so the test
// goes on and fails on its own expectations rather than crashing here.
Watching watch_or_die(const std::vector<std::string>& paths, std::size_t capacity = 1024,
                      WatchConfig config = fast()) {
  auto [tx, rx] = make_channel<SourceEvent>(capacity);
  std::vector<SourcePath> sources;
  for (const auto& p : paths) sources.push_back(SourcePath{p});
  auto watch = start_watch(sources, std::move(tx), Env{}, config);
  if (!watch) ADD_FAILURE() << watch.error().display();
  return Watching{std::move(rx), watch ? std::move(*watch) : Watch{}};
}

// ---- Translation -------------------------------------------------------------------------------

struct TranslationCase {
  // The name becomes the test's suffix via the name generator at the end of the instantiation.
  const char* name;
  WatcherEvent event;
  std::optional<SourceEvent> expected;
};

class WatchTranslation : public testing::TestWithParam<TranslationCase> {};

// translate gives either one SourceEvent or nothing, and each row pins one case of the rule.
TEST_P(WatchTranslation, FollowsTheTable) { EXPECT_EQ(translate(GetParam().event), GetParam().expected); }

// By the table, the rescan flag beats any kind, creation and modification take the first path, and
// a rename needs both ends with at least two paths; lone rename halves, unspecified modifications,
// access and unclassified changes give nothing.
INSTANTIATE_TEST_SUITE_P(
    Table, WatchTranslation,
    testing::Values(
        TranslationCase{"CreationWithOnePath", {ChangeKind::Create, {"/a"}}, SourceEvent::created("/a")},
        TranslationCase{"CreationTakesTheFirstOfManyPaths", {ChangeKind::Create, {"/a", "/b", "/c"}},
                        SourceEvent::created("/a")},
        TranslationCase{"CreationWithoutPath", {ChangeKind::Create, {}}, std::nullopt},
        TranslationCase{"DataModification", {ChangeKind::ModifyData, {"/a", "/b"}}, SourceEvent::modified("/a")},
        TranslationCase{"MetadataOnlyModification", {ChangeKind::ModifyMetadata, {"/a"}}, SourceEvent::modified("/a")},
        TranslationCase{"MetadataOnlyModificationWithoutPath", {ChangeKind::ModifyMetadata, {}}, std::nullopt},
        TranslationCase{"UnspecifiedModification", {ChangeKind::ModifyOther, {"/a"}}, std::nullopt},
        TranslationCase{"RenameWithBothEnds", {ChangeKind::RenameBoth, {"/a", "/b"}}, SourceEvent::moved("/a", "/b")},
        TranslationCase{"RenameWithBothEndsButOnePath", {ChangeKind::RenameBoth, {"/a"}}, std::nullopt},
        TranslationCase{"RenameOldEndOnly", {ChangeKind::RenameFrom, {"/a", "/b"}}, std::nullopt},
        TranslationCase{"RenameNewEndOnly", {ChangeKind::RenameTo, {"/b"}}, std::nullopt},
        TranslationCase{"Removal", {ChangeKind::Remove, {"/a"}}, SourceEvent::removed("/a")},
        TranslationCase{"RemovalWithoutPath", {ChangeKind::Remove, {}}, std::nullopt},
        TranslationCase{"Access", {ChangeKind::Access, {"/a"}}, std::nullopt},
        TranslationCase{"Unclassified", {ChangeKind::Other, {"/a"}}, std::nullopt},
        TranslationCase{"RescanFlagWinsOverTheKind", {ChangeKind::Create, {"/a"}, true}, SourceEvent::rescan()},
        TranslationCase{"RescanFlagWithoutPaths", {ChangeKind::Other, {}, true}, SourceEvent::rescan()}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Debouncer: merging ------------------------------------------------------------------------

struct MergeCase {
  // The name is used as the test's suffix.
  const char* name;
  std::vector<Notification> notifications;  // 10 ms apart
  std::vector<WatcherEvent> expected;
};

class DebouncerMerge : public testing::TestWithParam<MergeCase> {};

// Each notification is added 10 ms after the last one, then the clock jumps 10 s, far past any due
// time, so everything must come out together, leaving nothing pending and no next due time.
TEST_P(DebouncerMerge, GivesOneChangePerPathInOrder) {
  ManualClock clock;
  Debouncer debouncer(clock, 500ms);
  for (const Notification& n : GetParam().notifications) {
    debouncer.add(n);
    // The clock counts nanoseconds: 10'000'000 ns is 10 ms.
    clock.advance(10'000'000);
  }
  // 10 s is well beyond both the 500 ms quiet time and four timeouts (2 s), so no path can still
  // be held back.
  clock.advance(10'000'000'000);
  EXPECT_EQ(debouncer.take_ready(), GetParam().expected);
  EXPECT_EQ(debouncer.pending(), 0u);
  EXPECT_EQ(debouncer.next_due_ns(), std::nullopt);
}

// The cookie pairs a MovedFrom with its MovedTo; is_dir marks a directory.
Notification note(Kind kind, std::string path, std::uint32_t cookie = 0, bool is_dir = false) {
  return Notification{kind, std::move(path), cookie, is_dir};
}

// Per path, a creation absorbs later writes and attribute changes, a removal wins over what came
// before, removal then creation gives both, and data beats metadata. Moves with the same cookie
// become one rename, but a name created and then moved away gives a removal, with a creation at
// the new name. Lone halves become a removal or a creation. Back-to-back overflows collapse into
// one rescan kept in its place in the order. A file made inside a new directory that is then
// renamed is reported under the new name.
INSTANTIATE_TEST_SUITE_P(
    Sequences, DebouncerMerge,
    testing::Values(
        MergeCase{"CreatedThenWritten",
                  {note(Kind::Create, "a"), note(Kind::Modify, "a"), note(Kind::Attrib, "a")},
                  {{ChangeKind::Create, {"a"}}}},
        MergeCase{"CreatedThenRemovedIsARemoval",
                  {note(Kind::Create, "a"), note(Kind::Modify, "a"), note(Kind::Remove, "a")},
                  {{ChangeKind::Remove, {"a"}}}},
        MergeCase{"WrittenThenRemoved", {note(Kind::Modify, "a"), note(Kind::Remove, "a")}, {{ChangeKind::Remove, {"a"}}}},
        MergeCase{"RemovedThenCreatedIsBoth",
                  {note(Kind::Remove, "a"), note(Kind::Create, "a")},
                  {{ChangeKind::Remove, {"a"}}, {ChangeKind::Create, {"a"}}}},
        MergeCase{"MetadataOnly", {note(Kind::Attrib, "a"), note(Kind::Attrib, "a")}, {{ChangeKind::ModifyMetadata, {"a"}}}},
        MergeCase{"MetadataThenData", {note(Kind::Attrib, "a"), note(Kind::Modify, "a")}, {{ChangeKind::ModifyData, {"a"}}}},
        MergeCase{"RenamePaired",
                  {note(Kind::MovedFrom, "a", 7), note(Kind::MovedTo, "b", 7)},
                  {{ChangeKind::RenameBoth, {"a", "b"}}}},
        MergeCase{"CreatedThenRenamedIsGoneFromTheOldNameAndCreatedAtTheNew",
                  {note(Kind::Create, "a.tmp"), note(Kind::Modify, "a.tmp"), note(Kind::MovedFrom, "a.tmp", 3),
                   note(Kind::MovedTo, "a", 3)},
                  {{ChangeKind::Remove, {"a.tmp"}}, {ChangeKind::Create, {"a"}}}},
        MergeCase{"LoneOldHalfIsARemoval", {note(Kind::MovedFrom, "a", 9)}, {{ChangeKind::Remove, {"a"}}}},
        MergeCase{"LoneNewHalfIsACreation", {note(Kind::MovedTo, "b", 9)}, {{ChangeKind::Create, {"b"}}}},
        MergeCase{"CreatedAndMovedOutIsARemoval", {note(Kind::Create, "a"), note(Kind::MovedFrom, "a", 4)},
                  {{ChangeKind::Remove, {"a"}}}},
        MergeCase{"RenameKeepsTheOrderOfOnePath",
                  {note(Kind::Modify, "a"), note(Kind::MovedFrom, "a", 5), note(Kind::MovedTo, "b", 5),
                   note(Kind::Create, "a"), note(Kind::Modify, "b")},
                  {{ChangeKind::ModifyData, {"a"}},
                   {ChangeKind::RenameBoth, {"a", "b"}},
                   {ChangeKind::Create, {"a"}},
                   {ChangeKind::ModifyData, {"b"}}}},
        MergeCase{"DirectoryMadeAndRenamedCarriesItsContents",
                  {note(Kind::Create, "d.new", 0, true), note(Kind::Create, "d.new/x"),
                   note(Kind::MovedFrom, "d.new", 6, true), note(Kind::MovedTo, "d", 6, true)},
                  {{ChangeKind::Remove, {"d.new"}}, {ChangeKind::Create, {"d/x"}}, {ChangeKind::Create, {"d"}}}},
        MergeCase{"OverflowsMergeIntoOneRescan",
                  {note(Kind::Modify, "a"), note(Kind::Overflow, ""), note(Kind::Overflow, ""), note(Kind::Create, "b")},
                  {{ChangeKind::ModifyData, {"a"}}, {ChangeKind::Other, {}, true}, {ChangeKind::Create, {"b"}}}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Debouncer: timing (driven by the clock, no sleeping) --------------------------------------

constexpr std::uint64_t kMs = 1'000'000;

// A change is due exactly one timeout after its add: 0 + 500 ms.
TEST(DebouncerTiming, HoldsAChangeUntilItsPathHasBeenQuietForTheTimeout) {
  ManualClock clock;
  Debouncer debouncer(clock, 500ms);
  // The start time is read before the add because the due time is computed from the clock at the
  // moment of adding.
  const std::uint64_t start = clock.monotonic_ns();
  debouncer.add(note(Kind::Modify, "a"));
  EXPECT_EQ(debouncer.next_due_ns(), start + 500 * kMs);
  clock.advance(499 * kMs);
  EXPECT_TRUE(debouncer.take_ready().empty());
  // At 499 ms nothing is ready; one more millisecond reaches 500 ms, and the due time counts as
  // ready.
  clock.advance(1 * kMs);
  EXPECT_EQ(debouncer.take_ready(), (std::vector<WatcherEvent>{{ChangeKind::ModifyData, {"a"}}}));
  EXPECT_EQ(debouncer.next_due_ns(), std::nullopt);
}

// The creation at 0 is restarted by writes at 300 and 600 ms, so the change is due at 600 + 500 =
// 1100 ms; the merged result keeps the first kind, Create.
TEST(DebouncerTiming, EachChangeOfAPathStartsItsQuietPeriodAgain) {
  ManualClock clock;
  Debouncer debouncer(clock, 500ms);
  debouncer.add(note(Kind::Create, "a"));
  clock.advance(300 * kMs);
  debouncer.add(note(Kind::Modify, "a"));
  // Nothing is released here because quiet time is measured from the last change, not the first.
  clock.advance(300 * kMs);  // 600 ms after the first change, 300 after the last
  EXPECT_TRUE(debouncer.take_ready().empty());
  debouncer.add(note(Kind::Modify, "a"));
  clock.advance(499 * kMs);
  EXPECT_TRUE(debouncer.take_ready().empty());
  clock.advance(1 * kMs);
  EXPECT_EQ(debouncer.take_ready(), (std::vector<WatcherEvent>{{ChangeKind::Create, {"a"}}}));
}

// A write every 100 ms never leaves 500 ms of quiet, yet the path is let out four timeouts after
// its first change, 4 × 500 = 2000 ms.
TEST(DebouncerTiming, APathThatNeverRestsIsLetOutAfterFourTimeouts) {
  ManualClock clock;
  Debouncer debouncer(clock, 500ms);
  std::uint64_t elapsed = 0;
  std::vector<WatcherEvent> out;
  // The 10 s bound stops the loop if the change is never released, so the test fails instead of
  // hanging.
  while (out.empty() && elapsed < 10'000 * kMs) {
    debouncer.add(note(Kind::Modify, "log"));
    clock.advance(100 * kMs);
    elapsed += 100 * kMs;
    out = debouncer.take_ready();
  }
  EXPECT_EQ(elapsed, 2000 * kMs);
  EXPECT_EQ(out, (std::vector<WatcherEvent>{{ChangeKind::ModifyData, {"log"}}}));
}

// a is added at 0 and b at 400 ms; at 500 ms only a is due, and b's due time of 900 ms is 400 ms
// from now.
TEST(DebouncerTiming, PathsAreDebouncedEachOnItsOwn) {
  ManualClock clock;
  Debouncer debouncer(clock, 500ms);
  debouncer.add(note(Kind::Create, "a"));
  clock.advance(400 * kMs);
  debouncer.add(note(Kind::Create, "b"));
  clock.advance(100 * kMs);
  EXPECT_EQ(debouncer.take_ready(), (std::vector<WatcherEvent>{{ChangeKind::Create, {"a"}}}));
  // next_due_ns reports the earliest due time still pending, here b's alone.
  EXPECT_EQ(debouncer.next_due_ns(), clock.monotonic_ns() + 400 * kMs);
  clock.advance(399 * kMs);
  EXPECT_TRUE(debouncer.take_ready().empty());
  clock.advance(1 * kMs);
  EXPECT_EQ(debouncer.take_ready(), (std::vector<WatcherEvent>{{ChangeKind::Create, {"b"}}}));
}

// The old half arrives at 0 and the new half at 300 ms; the pair is due at 300 + 500 = 800 ms,
// although the old half alone would be due at 500.
TEST(DebouncerTiming, ARenameWaitsForTheQuietOfBothHalves) {
  ManualClock clock;
  Debouncer debouncer(clock, 500ms);
  debouncer.add(note(Kind::MovedFrom, "a", 1));
  clock.advance(300 * kMs);
  debouncer.add(note(Kind::MovedTo, "b", 1));
  clock.advance(200 * kMs);
  EXPECT_TRUE(debouncer.take_ready().empty());  // the old half alone would be due now
  // 500 + 300 = 800 ms, the quiet time of the later half.
  clock.advance(300 * kMs);
  EXPECT_EQ(debouncer.take_ready(), (std::vector<WatcherEvent>{{ChangeKind::RenameBoth, {"a", "b"}}}));
}

// With a zero timeout every change is due at the moment it is added and comes out in the order
// added.
TEST(DebouncerTiming, ZeroTimeoutLetsEverythingOutAtOnce) {
  ManualClock clock;
  Debouncer debouncer(clock, 0ms);
  debouncer.add(note(Kind::Create, "a"));
  debouncer.add(note(Kind::Remove, "b"));
  EXPECT_EQ(debouncer.take_ready(),
            (std::vector<WatcherEvent>{{ChangeKind::Create, {"a"}}, {ChangeKind::Remove, {"b"}}}));
}

// ---- Channel and token --------------------------------------------------------------------------

TEST(WatchChannel, AFullChannelMakesTheSenderWaitAndLosesNothing) {
  // With room for 2, the sender blocks whenever two values are queued; the loop ends on Closed
  // once the thread ends and drops the only sender, or after 20 s.
  auto [tx, rx] = make_channel<int>(2);
  std::thread sender([tx = std::move(tx)]() mutable {
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(tx.send(i));
  });
  std::vector<int> got;
  int value = 0;
  while (rx.recv(value, std::chrono::steady_clock::now() + 20s) == RecvStatus::Received) {
    got.push_back(value);
    EXPECT_LE(rx.queued(), 2u);
  }
  sender.join();
  std::vector<int> expected(50);
  for (int i = 0; i < 50; ++i) expected[i] = i;
  EXPECT_EQ(got, expected);  // and then Closed: the only sender is gone
}

// The first send fills the one-slot channel, so the second must wait; the loop checks both ways of
// ending that wait.
TEST(WatchChannel, AWaitingSendEndsWhenTheReceiverGoesOrTheTokenIsCancelled) {
  for (const bool by_token : {false, true}) {
    auto [tx, rx] = make_channel<int>(1);
    ASSERT_TRUE(tx.send(1));
    CancellationToken stop;
    std::atomic<int> result{-1};
    // The third argument is the token the waiting send watches; the result stays -1 while the send
    // is still blocked.
    std::thread sender([&, tx = std::move(tx)]() mutable { result = tx.send(2, false, &stop) ? 1 : 0; });
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(result, -1) << "the send should be waiting for room";
    if (by_token) {
      stop.cancel();
    } else {
      rx.close();
    }
    sender.join();
    EXPECT_EQ(result, 0) << (by_token ? "cancelled" : "receiver closed");
  }
}

// The receiver is destroyed in its own scope; the send then fails at once instead of waiting or
// queueing.
TEST(WatchChannel, SendFailsOnceTheReceiverIsDropped) {
  auto [tx, rx] = make_channel<int>(4);
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.receiver_gone());
  EXPECT_FALSE(tx.send(1));
}

// The capacity is 3, but the batch of 10 is returned whole: recv_batch waits for the item sent
// with the second argument true, which ends a batch.
TEST(WatchChannel, ABatchLargerThanTheChannelArrivesWhole) {
  auto [tx, rx] = make_channel<int>(3);
  std::thread sender([tx = std::move(tx)]() mutable {
    // The second argument is true only for 9, so 0 to 9 form one batch, and 100 forms a batch of
    // its own.
    for (int i = 0; i < 10; ++i) tx.send(i, i == 9);
    tx.send(100, true);
  });
  std::vector<int> batch;
  ASSERT_EQ(rx.recv_batch(batch, std::chrono::steady_clock::now() + 20s), RecvStatus::Received);
  EXPECT_EQ(batch, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  batch.clear();
  ASSERT_EQ(rx.recv_batch(batch, std::chrono::steady_clock::now() + 20s), RecvStatus::Received);
  EXPECT_EQ(batch, (std::vector<int>{100}));
  sender.join();
  batch.clear();
  // Once the sender thread has ended, its sender is gone, so the next batch receive reports
  // Closed.
  EXPECT_EQ(rx.recv_batch(batch, std::chrono::steady_clock::now() + 1s), RecvStatus::Closed);
}

// A batch whose closing item has not arrived times out but keeps what it has.
TEST(WatchChannel, ATimedOutBatchKeepsWhatCameSoFar) {
  auto [tx, rx] = make_channel<int>(8);
  tx.send(1);
  std::vector<int> batch;
  // TimedOut leaves the partial batch in the vector, and the next call appends to it rather than
  // starting fresh.
  EXPECT_EQ(rx.recv_batch(batch, std::chrono::steady_clock::now() + 20ms), RecvStatus::TimedOut);
  EXPECT_EQ(batch, std::vector<int>{1});
  tx.send(2, true);
  EXPECT_EQ(rx.recv_batch(batch, std::chrono::steady_clock::now() + 20s), RecvStatus::Received);
  EXPECT_EQ(batch, (std::vector<int>{1, 2}));
}

// Cancellation flows down the tree only: a child's cancel reaches its own children, never its
// parent or siblings.
TEST(WatchToken, ParentCancelsChildrenButNotTheOtherWayRound) {
  CancellationToken parent;
  CancellationToken child = parent.child();
  CancellationToken grandchild = child.child();
  CancellationToken sibling = parent.child();
  child.cancel();
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_FALSE(parent.is_cancelled());
  EXPECT_FALSE(sibling.is_cancelled());
  parent.cancel();
  EXPECT_TRUE(sibling.is_cancelled());
}

// Destroying a token object cancels nothing; copies share one flag, so cancelling a copy of the
// parent reaches its child.
TEST(WatchToken, DroppingTheParentCancelsNothing) {
  std::optional<CancellationToken> parent{CancellationToken()};
  CancellationToken child = parent->child();
  CancellationToken copy = *parent;
  parent.reset();
  EXPECT_FALSE(child.is_cancelled());
  copy.cancel();  // a copy is the same flag
  EXPECT_TRUE(child.is_cancelled());
}

// ---- The watch, on real files ---------------------------------------------------------------------

struct ChangeCase {
  // The name is used as the test's suffix.
  const char* name;
  std::function<void(const ScopedTempDir& t)> setup;   // before the watch starts
  std::function<void(const ScopedTempDir& t)> change;  // while watched
  std::function<std::vector<SourceEvent>(const ScopedTempDir& t)> expected;
};

class WatchChanges : public testing::TestWithParam<ChangeCase> {};

// The watched tree is t/w; t/out is a directory out of sight.
TEST_P(WatchChanges, AreReportedAsTranslated) {
  // The temporary directory is removed when t goes out of scope.
  ScopedTempDir t;
  make_dir(t.join("w"));
  make_dir(t.join("out"));
  GetParam().setup(t);
  Watching w = watch_or_die({t.join("w")});
  GetParam().change(t);
  // Written after the change, the sentinel's quiet period ends later than the change's, so the
  // change should be reported before it; comparing the whole list also rejects any extra event.
  write_file(t.join("w/sentinel"), "s");
  EXPECT_EQ(receive_until_sentinel(w.rx, t.join("w/sentinel")), GetParam().expected(t));
}

// A setup or change that does nothing, for cases needing only one of the two.
void nothing(const ScopedTempDir&) {}
// Writes w/f. As setup the file exists before the watch starts; as a change its creation is
// watched.
void file_f(const ScopedTempDir& t) { write_file(t.join("w/f"), "1"); }

// Each row gives setup, change and the exact events expected before the sentinel, all under t/w,
// with t/out out of sight.
INSTANTIATE_TEST_SUITE_P(
    RealFiles, WatchChanges,
    testing::Values(
        ChangeCase{"FileCreated", nothing, file_f,
                   [](const auto& t) { return std::vector{SourceEvent::created(t.join("w/f"))}; }},
        ChangeCase{"FileWritten", file_f, [](const auto& t) { write_file(t.join("w/f"), "22"); },
                   [](const auto& t) { return std::vector{SourceEvent::modified(t.join("w/f"))}; }},
        ChangeCase{"PermissionsChangedOnly", file_f,
                   [](const auto& t) { ASSERT_EQ(::chmod(t.join("w/f").c_str(), 0700), 0); },
                   [](const auto& t) { return std::vector{SourceEvent::modified(t.join("w/f"))}; }},
        ChangeCase{"TimesChangedOnly", file_f,
                   [](const auto& t) {
                     // Both access and modification times are set to one fixed past instant, so
                     // only the times change and the content stays the same.
                     const timespec times[2] = {{1'000'000, 0}, {1'000'000, 0}};
                     ASSERT_EQ(::utimensat(AT_FDCWD, t.join("w/f").c_str(), times, 0), 0);
                   },
                   [](const auto& t) { return std::vector{SourceEvent::modified(t.join("w/f"))}; }},
        ChangeCase{"DirectoryPermissionsChangedOnly", [](const auto& t) { make_dir(t.join("w/d")); },
                   [](const auto& t) { ASSERT_EQ(::chmod(t.join("w/d").c_str(), 0700), 0); },
                   [](const auto& t) { return std::vector{SourceEvent::modified(t.join("w/d"))}; }},
        ChangeCase{"FileRemoved", file_f, [](const auto& t) { ASSERT_EQ(::unlink(t.join("w/f").c_str()), 0); },
                   [](const auto& t) { return std::vector{SourceEvent::removed(t.join("w/f"))}; }},
        ChangeCase{"RenamedWithinTheTree", file_f, [](const auto& t) { rename_path(t.join("w/f"), t.join("w/g")); },
                   [](const auto& t) { return std::vector{SourceEvent::moved(t.join("w/f"), t.join("w/g"))}; }},
        ChangeCase{"MovedOutOfSight", file_f, [](const auto& t) { rename_path(t.join("w/f"), t.join("out/f")); },
                   [](const auto& t) { return std::vector{SourceEvent::removed(t.join("w/f"))}; }},
        ChangeCase{"MovedIn", [](const auto& t) { write_file(t.join("out/f"), "1"); },
                   [](const auto& t) { rename_path(t.join("out/f"), t.join("w/f")); },
                   [](const auto& t) { return std::vector{SourceEvent::created(t.join("w/f"))}; }},
        ChangeCase{"SavedByRenamingATemporaryFileOverIt", file_f,
                   [](const auto& t) {
                     // A write to a temporary name followed by a rename over f is reported as the
                     // temporary name removed and f created, the debouncer's rule for a name
                     // created and then moved.
                     write_file(t.join("w/.f.tmp"), "new");
                     rename_path(t.join("w/.f.tmp"), t.join("w/f"));
                   },
                   [](const auto& t) {
                     return std::vector{SourceEvent::removed(t.join("w/.f.tmp")), SourceEvent::created(t.join("w/f"))};
                   }},
        ChangeCase{"FileCreatedDeepInTheTree", [](const auto& t) { make_dir(t.join("w/a")); make_dir(t.join("w/a/b")); },
                   [](const auto& t) { write_file(t.join("w/a/b/f"), "1"); },
                   [](const auto& t) { return std::vector{SourceEvent::created(t.join("w/a/b/f"))}; }},
        ChangeCase{"DirectoryRemoved", [](const auto& t) { make_dir(t.join("w/d")); },
                   [](const auto& t) { ASSERT_EQ(::rmdir(t.join("w/d").c_str()), 0); },
                   [](const auto& t) { return std::vector{SourceEvent::removed(t.join("w/d"))}; }},
        ChangeCase{"LinkToADirectoryIsNotFollowed",
                   [](const auto& t) {
                     // The link inside the watched tree points out of it; writes in its target
                     // must give nothing, so the list before the sentinel is empty.
                     make_dir(t.join("out/d"));
                     ASSERT_EQ(::symlink(t.join("out/d").c_str(), t.join("w/link").c_str()), 0);
                   },
                   [](const auto& t) { write_file(t.join("out/d/f"), "1"); },
                   [](const auto&) { return std::vector<SourceEvent>{}; }},
        ChangeCase{"FileCreatedAndRemovedWithinTheWindowIsARemoval", nothing,
                   [](const auto& t) {
                     // Created and removed within one debounce window, the file is reported only
                     // as removed.
                     write_file(t.join("w/brief"), "1");
                     ASSERT_EQ(::unlink(t.join("w/brief").c_str()), 0);
                   },
                   [](const auto& t) { return std::vector{SourceEvent::removed(t.join("w/brief"))}; }}),
    [](const auto& info) { return std::string(info.param.name); });

// A directory moved in with contents already inside: each existing entry must be reported as
// created, and later writes inside it must be seen too.
TEST(WatchTree, ADirectoryMovedInIsWatchedAndWhatItHeldIsReported) {
  ScopedTempDir t;
  make_dir(t.join("w"));
  make_dir(t.join("d"));
  make_dir(t.join("d/e"));
  write_file(t.join("d/e/f"), "1");
  Watching w = watch_or_die({t.join("w")});
  // The tree is built before the watch starts, so only the rename itself can reveal it.
  rename_path(t.join("d"), t.join("w/d"));
  auto got = receive_until(w.rx, [&](const auto& events) { return has(events, SourceEvent::created(t.join("w/d/e/f"))); });
  EXPECT_TRUE(has(got, SourceEvent::created(t.join("w/d"))));
  EXPECT_TRUE(has(got, SourceEvent::created(t.join("w/d/e"))));
  EXPECT_TRUE(has(got, SourceEvent::created(t.join("w/d/e/f"))));
  // The new directories are watched themselves now.
  write_file(t.join("w/d/e/g"), "2");
  got = receive_until(w.rx, [&](const auto& events) { return has(events, SourceEvent::created(t.join("w/d/e/g"))); });
  EXPECT_TRUE(has(got, SourceEvent::created(t.join("w/d/e/g"))));
}

// 20 directories, each with a subdirectory and 5 files, are made as fast as possible, 100 files in
// all, to show that none made before its directory is watched gets lost.
TEST(WatchTree, EverythingMadeInNewDirectoriesIsReportedHoweverFast) {
  ScopedTempDir t;
  make_dir(t.join("w"));
  Watching w = watch_or_die({t.join("w")});
  std::set<std::string> made;
  // Each round makes a directory, its sub directory and then files, with no pause between steps.
  for (int i = 0; i < 20; ++i) {
    const std::string dir = t.join("w/d" + std::to_string(i));
    make_dir(dir);
    make_dir(dir + "/sub");
    for (int j = 0; j < 5; ++j) {
      write_file(dir + "/sub/f" + std::to_string(j), "x");
      made.insert(dir + "/sub/f" + std::to_string(j));
    }
  }
  std::set<std::string> seen;
  // done runs after every receive attempt and sees the latest event via back(); on a timeout
  // back() is re-read, which the set ignores.
  receive_until(w.rx, [&](const auto& events) {
    if (!events.empty() && events.back().kind == SourceEvent::Kind::Created) seen.insert(events.back().path.bytes);
    return std::includes(seen.begin(), seen.end(), made.begin(), made.end());
  });
  std::vector<std::string> missing;
  std::set_difference(made.begin(), made.end(), seen.begin(), seen.end(), std::back_inserter(missing));
  // gtest builds this message only on failure, when missing has at least one entry, so front() is
  // then valid.
  EXPECT_TRUE(missing.empty()) << missing.size() << " files never reported, first " << missing.front();
}

// A rename of a watched directory is reported as a move, and writes inside afterwards appear under
// the new name, never the old.
TEST(WatchTree, AMovedDirectoryReportsUnderItsNewName) {
  ScopedTempDir t;
  make_dir(t.join("w"));
  make_dir(t.join("w/old"));
  Watching w = watch_or_die({t.join("w")});
  rename_path(t.join("w/old"), t.join("w/new"));
  write_file(t.join("w/new/f"), "1");
  auto got = receive_until(w.rx, [&](const auto& events) { return has(events, SourceEvent::created(t.join("w/new/f"))); });
  EXPECT_TRUE(has(got, SourceEvent::moved(t.join("w/old"), t.join("w/new"))));
  EXPECT_TRUE(has(got, SourceEvent::created(t.join("w/new/f"))));
  for (const auto& e : got) EXPECT_EQ(e.path.bytes.find("/w/old/"), std::string::npos) << e.path.bytes;
}

// Moving a directory out is reported as its removal only; writes in it afterwards give no event
// before the sentinel.
TEST(WatchTree, ADirectoryMovedOutIsNoLongerReported) {
  ScopedTempDir t;
  make_dir(t.join("w"));
  make_dir(t.join("w/d"));
  make_dir(t.join("out"));
  Watching w = watch_or_die({t.join("w")});
  rename_path(t.join("w/d"), t.join("out/d"));
  write_file(t.join("out/d/f"), "1");
  write_file(t.join("w/sentinel"), "s");
  const auto got = receive_until_sentinel(w.rx, t.join("w/sentinel"));
  EXPECT_EQ(got, std::vector{SourceEvent::removed(t.join("w/d"))});
}

// Removing the whole tree, the watched directory included, is reported file by file, and the watch
// thread still ends when Watching is destroyed.
TEST(WatchTree, TheWatchedDirectoryRemovedWhileWatchedIsReportedAndTheWatchEndsCleanly) {
  ScopedTempDir t;
  make_dir(t.join("w"));
  make_dir(t.join("w/d"));
  write_file(t.join("w/d/f"), "1");
  // Counted before the watch starts, so the count afterwards shows whether the watch thread is
  // gone.
  const std::size_t before = thread_count();
  {
    Watching w = watch_or_die({t.join("w")});
    ASSERT_EQ(::unlink(t.join("w/d/f").c_str()), 0);
    ASSERT_EQ(::rmdir(t.join("w/d").c_str()), 0);
    ASSERT_EQ(::rmdir(t.join("w").c_str()), 0);
    auto got = receive_until(w.rx, [&](const auto& events) { return has(events, SourceEvent::removed(t.join("w"))); });
    EXPECT_TRUE(has(got, SourceEvent::removed(t.join("w/d/f"))));
    EXPECT_TRUE(has(got, SourceEvent::removed(t.join("w/d"))));
    EXPECT_TRUE(has(got, SourceEvent::removed(t.join("w"))));
  }
  // Watching's destructor ran at the end of the block above, cancelling and joining the watch.
  EXPECT_TRUE(threads_back_to(before));
}

// A watched directory removed (or moved away) and made again is followed again: it is reported as
// created with what it holds, and what happens in it afterwards is reported too.
class WatchRemade : public ::testing::TestWithParam<bool> {};

// Parameter true moves the watched directory away; false removes it file by file.
TEST_P(WatchRemade, IsFollowedAgain) {
  const bool moved_away = GetParam();
  ScopedTempDir t;
  make_dir(t.join("w"));
  make_dir(t.join("w/d"));
  write_file(t.join("w/d/f"), "1");
  Watching w = watch_or_die({t.join("w")});
  if (moved_away) {
    rename_path(t.join("w"), t.join("away"));
  } else {
    ASSERT_EQ(::unlink(t.join("w/d/f").c_str()), 0);
    ASSERT_EQ(::rmdir(t.join("w/d").c_str()), 0);
    ASSERT_EQ(::rmdir(t.join("w").c_str()), 0);
  }
  // The watched directory's own removal must be reported before it is made again.
  auto gone = receive_until(w.rx, [&](const auto& events) { return has(events, SourceEvent::removed(t.join("w"))); });
  ASSERT_TRUE(has(gone, SourceEvent::removed(t.join("w"))));

  // Made again, its parent unwatched: with something in it at once, before any watch could be there.
  make_dir(t.join("w"));
  // A subdirectory and file are made at once, before any watch could exist there, so they can only
  // be found by looking through the new directory.
  make_dir(t.join("w/e"));
  write_file(t.join("w/e/early"), "2");
  auto back = receive_until(w.rx, [&](const auto& events) { return has(events, SourceEvent::created(t.join("w/e/early"))); });
  EXPECT_TRUE(has(back, SourceEvent::created(t.join("w")))) << back.size();
  EXPECT_TRUE(has(back, SourceEvent::created(t.join("w/e/early"))));

  // Followed from then on, below too.
  write_file(t.join("w/e/later"), "3");
  write_file(t.join("w/sentinel"), "s");
  const auto later = receive_until_sentinel(w.rx, t.join("w/sentinel"));
  EXPECT_TRUE(has(later, SourceEvent::created(t.join("w/e/later"))));
  // The old tree, moved away, is not reported under the old name.
  if (moved_away) {
    // The old tree now lives under t/away, and writes in it must not appear in the events after
    // this point.
    write_file(t.join("away/d/old"), "4");
    write_file(t.join("w/sentinel2"), "s");
    const auto after = receive_until_sentinel(w.rx, t.join("w/sentinel2"));
    // Each event before the second sentinel is checked against "old" with mentions.
    for (const auto& e : after) EXPECT_FALSE(mentions(e, "old")) << to_text(e.kind) << " " << e.path.bytes;
  }
}

// The names become test suffixes Removed and MovedAway.
INSTANTIATE_TEST_SUITE_P(Ways, WatchRemade, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "MovedAway" : "Removed"); });

// Watching a single file reports its changes but not a sibling's in the same directory; the watch
// follows the name, so a file renamed onto it is seen and so are later writes.
TEST(WatchPaths, AFileIsWatchedByItsNameAlone) {
  ScopedTempDir t;
  write_file(t.join("watched"), "1");
  write_file(t.join("sibling"), "1");
  Watching w = watch_or_die({t.join("watched")});
  write_file(t.join("sibling"), "22");
  write_file(t.join("watched"), "22");
  // Stops at the first event, which must be the watched file's modification; the sibling's earlier
  // write gives none.
  auto got = receive_until(w.rx, [&](const auto& events) { return !events.empty(); });
  EXPECT_EQ(got, std::vector{SourceEvent::modified(t.join("watched"))});
  // Replaced by a rename, it is still watched: the watch is on its name, not on the old file.
  write_file(t.join("tmp"), "333");
  rename_path(t.join("tmp"), t.join("watched"));
  got = receive_until(w.rx, [&](const auto& events) { return !events.empty(); });
  EXPECT_EQ(got, std::vector{SourceEvent::created(t.join("watched"))});
  write_file(t.join("watched"), "4444");
  got = receive_until(w.rx, [&](const auto& events) { return !events.empty(); });
  EXPECT_EQ(got, std::vector{SourceEvent::modified(t.join("watched"))});
}

// A link given as the root is followed, but events are reported under the link path, not the
// target's.
TEST(WatchPaths, ALinkToADirectoryGivenAsTheWatchedPathIsFollowed) {
  ScopedTempDir t;
  make_dir(t.join("real"));
  make_dir(t.join("real/sub"));
  ASSERT_EQ(::symlink(t.join("real").c_str(), t.join("link").c_str()), 0);
  Watching w = watch_or_die({t.join("link")});
  write_file(t.join("real/sub/f"), "1");
  EXPECT_EQ(receive_until(w.rx, [](const auto& events) { return !events.empty(); }),
            std::vector{SourceEvent::created(t.join("link/sub/f"))});
}

// The trailing "//" is dropped, so a child is reported as w/f with a single separator.
TEST(WatchPaths, TrailingSlashesDoNotDoubleTheSeparator) {
  ScopedTempDir t;
  make_dir(t.join("w"));
  Watching w = watch_or_die({t.join("w") + "//"});
  write_file(t.join("w/f"), "1");
  EXPECT_EQ(receive_until(w.rx, [](const auto& events) { return !events.empty(); }),
            std::vector{SourceEvent::created(t.join("w/f"))});
}

// With room for only 4 events and 300 files written, the watch must wait for room rather than drop
// events, so all names arrive and no rescan is sent.
TEST(WatchBurst, ABurstLargerThanTheChannelArrivesWithNothingLost) {
  ScopedTempDir t;
  make_dir(t.join("w"));
  // The channel capacity of 4 is far below the 300 events to come.
  Watching w = watch_or_die({t.join("w")}, 4);
  std::set<std::string> made;
  for (int i = 0; i < 300; ++i) {
    write_file(t.join("w/f" + std::to_string(i)), "x");
    made.insert(t.join("w/f" + std::to_string(i)));
  }
  std::set<std::string> seen;
  bool rescanned = false;
  // Only the latest event is recorded on each call, and any rescan among them is remembered.
  receive_until(w.rx, [&](const auto& events) {
    if (!events.empty()) {
      seen.insert(events.back().path.bytes);
      rescanned = rescanned || events.back().kind == SourceEvent::Kind::Rescan;
    }
    return std::includes(seen.begin(), seen.end(), made.begin(), made.end());
  });
  EXPECT_FALSE(rescanned);
  EXPECT_TRUE(std::includes(seen.begin(), seen.end(), made.begin(), made.end())) << seen.size() << " seen";
}

// A directory "w" to watch, and the number of threads before any watch started.
class WatchLifecycle : public testing::Test {
 protected:
  // w is made and the thread count is taken before any watch exists, so each test can check that
  // its watch thread ends.
  void SetUp() override {
    make_dir(t.join("w"));
    before = thread_count();
  }
  // Starts a watch on w with the short debounce and the system notifier.
  Result<Watch> start(Sender<SourceEvent> tx) {
    return start_watch({SourcePath{t.join("w")}}, std::move(tx), Env{}, fast());
  }

  ScopedTempDir t;
  std::size_t before = 0;
};

// A one-slot channel and 20 new files leave the watch thread waiting on a full channel; cancelling
// must end that wait so join returns.
TEST_F(WatchLifecycle, CancellingEndsAWatchWaitingOnAFullChannel) {
  {
    // The channel and watch live in this block, so both are gone before the thread count is
    // checked.
    auto [tx, rx] = make_channel<SourceEvent>(1);
    auto watch = start(std::move(tx));
    ASSERT_TRUE(watch) << watch.error().display();
    for (int i = 0; i < 20; ++i) write_file(t.join("w/f" + std::to_string(i)), "x");
    // Nobody receives: wait until the channel is full, the watch thread then waits for room.
    for (int i = 0; i < 2000 && rx.queued() < 1; ++i) std::this_thread::sleep_for(10ms);
    // Up to 20 s are waited for the first event to fill the channel.
    ASSERT_EQ(rx.queued(), 1u);
    // Only the token ends this send, because the receiver is still alive.
    watch->cancel();
    watch->join();  // returns: the waiting send sees the token
  }
  EXPECT_TRUE(threads_back_to(before));
}

// Dropping the receiver ends the watch without cancelling: the next send fails and the thread
// returns by itself.
TEST_F(WatchLifecycle, DroppingTheReceiverEndsTheWatchAtItsNextSend) {
  auto [tx, rx] = make_channel<SourceEvent>(16);
  auto watch = start(std::move(tx));
  ASSERT_TRUE(watch);
  { auto gone = std::move(rx); }
  // This write triggers the send that finds the receiver gone.
  write_file(t.join("w/f"), "x");
  // join returns only because the failed send ended the thread.
  watch->join();  // never cancelled: the thread ends by itself
  EXPECT_TRUE(threads_back_to(before));
}

// Destroying the Watch drops its token and thread handle without stopping the thread, which keeps
// sending until its receiver is gone.
TEST_F(WatchLifecycle, DroppingTheWatchWithoutCancellingKeepsItRunning) {
  auto [tx, rx] = make_channel<SourceEvent>(16);
  {
    auto watch = start(std::move(tx));
    ASSERT_TRUE(watch);
  }  // token and thread handle dropped
  // Written after the Watch was destroyed, yet still reported.
  write_file(t.join("w/f"), "x");
  EXPECT_EQ(receive_until(rx, [](const auto& events) { return !events.empty(); }),
            std::vector{SourceEvent::created(t.join("w/f"))});
  // With the receiver gone it ends at its next send.
  { auto gone = std::move(rx); }
  // The send for this file fails on the dropped receiver, which is what lets the thread count fall
  // back.
  write_file(t.join("w/g"), "x");
  EXPECT_TRUE(threads_back_to(before));
}

// With no paths the watch starts and never sends, so dropping the receiver goes unnoticed; only
// cancel ends it.
TEST_F(WatchLifecycle, AnEmptyListStartsSendsNothingAndEndsOnlyWhenCancelled) {
  auto [tx, rx] = make_channel<SourceEvent>(16);
  auto watch = start_watch({}, std::move(tx), Env{}, fast());
  ASSERT_TRUE(watch);
  SourceEvent e;
  // 100 ms with nothing received shows the empty watch sends nothing.
  EXPECT_EQ(rx.recv(e, std::chrono::steady_clock::now() + 100ms), RecvStatus::TimedOut);
  { auto gone = std::move(rx); }  // nothing to send, so nothing notices
  std::this_thread::sleep_for(200ms);
  // 200 ms after the receiver was dropped, the watch thread is still running.
  EXPECT_GT(thread_count(), before);
  watch->cancel();
  watch->join();
  EXPECT_TRUE(threads_back_to(before));
}

// ---- Failures ------------------------------------------------------------------------------------

struct StartFailure {
  // The name is used as the test's suffix.
  const char* name;
  std::function<std::vector<std::string>(const ScopedTempDir& t)> paths;
  int failing_path;  // index into paths
  std::string why;   // what the message says after the path
};

class WatchStartFailure : public testing::TestWithParam<StartFailure> {};

// A start that fails returns an IoError whose payload names the failing path, logs that same
// message once as a warning, leaves no thread behind and drops the sender, so the receiver sees
// Closed.
TEST_P(WatchStartFailure, FailsWithTheMessageWarnsAndLeavesNoThread) {
  ScopedTempDir t;
  make_dir(t.join("w"));
  LockedEventLog log;
  const auto paths = GetParam().paths(t);
  std::vector<SourcePath> sources;
  for (const auto& p : paths) sources.push_back(SourcePath{p});
  const std::size_t before = thread_count();
  auto [tx, rx] = make_channel<SourceEvent>(16);
  auto watch = start_watch(sources, std::move(tx), Env{}, fast());
  // Any failing path fails the whole start, even when listed after good ones.
  ASSERT_FALSE(watch);
  // failing_path indexes the list: in SecondOfThreeMissing it is 1, t/gone.
  const std::string message = "failed to watch " + quoted(paths[GetParam().failing_path]) + ": " + GetParam().why;
  EXPECT_EQ(watch.error().kind(), ErrorKind::IoError);
  EXPECT_EQ(watch.error().payload(), message);
  EXPECT_TRUE(threads_back_to(before));
  const auto entries = log.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].target, "brindlex::backend::local");
  EXPECT_EQ(entries[0].level, events::Level::Warn);
  EXPECT_EQ(entries[0].message, message);
  // Nothing was sent and nothing ever will be: the earlier paths are not watched.
  write_file(t.join("w/f"), "x");
  SourceEvent e;
  // Closed rather than TimedOut shows that the sender was dropped and no earlier path went on
  // being watched.
  EXPECT_EQ(rx.recv(e, std::chrono::steady_clock::now() + 5s), RecvStatus::Closed);
}

// Each row gives the paths, which of them fails and the error text expected after it.
INSTANTIATE_TEST_SUITE_P(
    BadPaths, WatchStartFailure,
    testing::Values(
        StartFailure{"Missing", [](const auto& t) { return std::vector{t.join("missing")}; }, 0,
                     "No such file or directory (os error 2)"},
        StartFailure{"SecondOfThreeMissing",
                     [](const auto& t) { return std::vector{t.join("w"), t.join("gone"), t.join("w")}; }, 1,
                     "No such file or directory (os error 2)"},
        StartFailure{"Empty", [](const auto&) { return std::vector<std::string>{""}; }, 0,
                     "No such file or directory (os error 2)"},
        StartFailure{"UnderAFile",
                     [](const auto& t) {
                       write_file(t.join("file"), "x");
                       return std::vector{t.join("file/below")};
                     },
                     0, "Not a directory (os error 20)"}),
    [](const auto& info) { return std::string(info.param.name); });

// The kernel's watch limit as the system shows it, read whole.
std::string real_watch_limit() {
  // Read by the C library in one go (a sysctl file answers only a read from its start).
  std::ifstream file("/proc/sys/fs/inotify/max_user_watches");
  // getline stops at the first newline and drops it.
  std::string text;
  std::getline(file, text);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  EXPECT_GT(text.size(), 1u) << "a limit of one digit cannot show a value cut to its first";
  return text;
}

// When add_watch fails during start, the error names the watched root, then the directory that
// could not be watched, then the system's current watch limit followed by ';'.
TEST(WatchLimits, ReachingTheWatchLimitAtStartNamesTheLimit) {
  ScopedTempDir t;
  make_dir(t.join("w"));
  make_dir(t.join("w/a"));
  make_dir(t.join("w/a/b"));
  FaultyNotifier notifier;
  // Call 1 watches w, call 2 watches w/a, and call 3, for w/a/b, fails with the default ENOSPC.
  notifier.fail_adds_from = 3;  // the root and a are watched, b is one too many
  const std::size_t before = thread_count();
  auto [tx, rx] = make_channel<SourceEvent>(16);
  auto watch = start_watch({SourcePath{t.join("w")}}, std::move(tx), Env{}, fast(&notifier));
  ASSERT_FALSE(watch);
  // Held by reference into the error, which outlives every use below.
  const std::string& text = watch.error().payload();
  EXPECT_TRUE(text.starts_with("failed to watch " + quoted(t.join("w")) + ": cannot watch " + quoted(t.join("w/a/b"))))
      << text;
  EXPECT_NE(text.find("fs.inotify.max_user_watches = " + real_watch_limit() + ";"), std::string::npos) << text;
  EXPECT_TRUE(threads_back_to(before));
}

// A watch that cannot be added once running becomes one warning and one rescan instead of ending
// the watch.
TEST(WatchLimits, ReachingTheWatchLimitLaterWarnsAndAsksForARescan) {
  ScopedTempDir t;
  make_dir(t.join("w"));
  LockedEventLog log;
  FaultyNotifier notifier;
  Watching w = watch_or_die({t.join("w")}, 16, fast(&notifier));
  // Reading adds after start means every watch the running thread adds from here fails, starting
  // with w/new.
  notifier.fail_adds_from = notifier.adds + 1;
  make_dir(t.join("w/new"));
  auto got = receive_until(w.rx, [](const auto& events) {
    return !events.empty() && events.back().kind == SourceEvent::Kind::Rescan;
  });
  ASSERT_FALSE(got.empty());
  // Exactly one rescan among the events received so far.
  EXPECT_EQ(std::count(got.begin(), got.end(), SourceEvent::rescan()), 1);
  w.watch.cancel();
  w.watch.join();
  std::vector<std::string> warnings;
  for (const auto& e : log.entries()) {
    if (e.level == events::Level::Warn) warnings.push_back(e.message);
  }
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("watcher error: cannot watch " + quoted(t.join("w/new")))) << warnings[0];
  EXPECT_NE(warnings[0].find("fs.inotify.max_user_watches = " + real_watch_limit() + ";"), std::string::npos)
      << warnings[0];
}

// When the notifier cannot be made, start fails, yet one rescan is still sent before the channel
// closes, and an error is logged once.
TEST(WatchLimits, AWatcherThatCannotBeMadeFailsSendsOneRescanAndLogsAnError) {
  LockedEventLog log;
  FaultyNotifier notifier;
  // EMFILE makes init fail before any system call.
  notifier.init_errno = EMFILE;
  const std::size_t before = thread_count();
  auto [tx, rx] = make_channel<SourceEvent>(16);
  auto watch = start_watch({}, std::move(tx), Env{}, fast(&notifier));
  ASSERT_FALSE(watch);
  EXPECT_EQ(watch.error().kind(), ErrorKind::IoError);
  EXPECT_TRUE(watch.error().payload().starts_with("failed to create watcher debouncer: Too many open files (os error 24)"))
      << watch.error().payload();
  EXPECT_TRUE(threads_back_to(before));
  SourceEvent e;
  // The rescan arrives although the start failed, followed by Closed.
  ASSERT_EQ(rx.recv(e, std::chrono::steady_clock::now() + 5s), RecvStatus::Received);
  EXPECT_EQ(e, SourceEvent::rescan());
  EXPECT_EQ(rx.recv(e, std::chrono::steady_clock::now() + 5s), RecvStatus::Closed);
  const auto entries = log.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, events::Level::Error);
  EXPECT_TRUE(entries[0].message.starts_with("failed to create debouncer: Too many open files")) << entries[0].message;
}

// When a read is lost to an overflow, only a rescan arrives; the directory whose creation was lost
// must still end up watched.
TEST(WatchOverflow, LostChangesGiveARescanAndNewDirectoriesAreWatchedAfterwards) {
  ScopedTempDir t;
  make_dir(t.join("w"));
  FaultyNotifier notifier;
  Watching w = watch_or_die({t.join("w")}, 16, fast(&notifier));
  // The next non-empty read is the one carrying w/d's creation, and it is replaced by an overflow
  // record.
  notifier.lose_next_read = true;
  make_dir(t.join("w/d"));  // its creation is lost with the read
  auto got = receive_until(w.rx, [](const auto& events) { return has(events, SourceEvent::rescan()); });
  EXPECT_EQ(got, std::vector{SourceEvent::rescan()});
  write_file(t.join("w/d/f"), "x");
  got = receive_until(w.rx, [&](const auto& events) { return !events.empty(); });
  // This creation under w/d is reported, so w/d was watched after the rescan.
  EXPECT_EQ(got, std::vector{SourceEvent::created(t.join("w/d/f"))});
}

// The same watch reached through the Backend interface of a LocalBackend built with the same Env
// and config.
TEST(WatchBackend, LocalBackendWatchesThroughItsSlot) {
  ScopedTempDir t;
  make_dir(t.join("w"));
  // Held as a shared pointer to a const Backend, so watch is called through the interface.
  std::shared_ptr<const Backend> backend = std::make_shared<LocalBackend>(Env{}, fast());
  auto [tx, rx] = make_channel<SourceEvent>(16);
  auto watch = backend->watch({SourcePath{t.join("w")}}, std::move(tx));
  ASSERT_TRUE(watch) << watch.error().display();
  write_file(t.join("w/f"), "x");
  EXPECT_EQ(receive_until(rx, [](const auto& events) { return !events.empty(); }),
            std::vector{SourceEvent::created(t.join("w/f"))});
  watch->cancel();
  watch->join();
}

}  // namespace
}  // namespace brindlex
