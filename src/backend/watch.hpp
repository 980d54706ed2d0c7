// Source watching: a live watch of a list of source paths that turns changes under them into
// SourceEvents on a bounded channel, until the watch is cancelled or nobody receives any more.
//
// The pieces, from the kernel up:
//   - Notifier: the kernel's change-notification calls (inotify), behind an interface so that tests
//     can fail a watch or slip an overflow into the stream;
//   - Debouncer: merges the raw notifications of each path and pairs the two halves of a rename,
//     and lets a path's change out once the path has been quiet for the debounce timeout (never
//     holding one longer than four timeouts). Pure logic over an injectable clock: no thread, no OS;
//   - translate: what a consumer sees of a debounced change (a SourceEvent, or nothing);
//   - start_watch: the watch itself. It starts a watch thread, which sets up a watcher (the inotify
//     descriptor, a watch on every directory of each tree, and a reader thread that feeds the
//     debouncer and hands its batches over an unbounded in-process channel) and reports back; then
//     it translates each batch and sends it on the caller's channel, waiting for room when it is
//     full, so that no event is lost. A directory that appears under a watched tree is watched at
//     once and listed, so what was made in it before its watch was in place is reported too. A
//     watched directory that is removed or moved away is looked for every 100 ms and, once it is
//     back, watched again and reported as created with what it holds. A kernel queue overflow,
//     and every error of the watcher, becomes one Rescan.
//
// Thread-safety: CancellationToken, Sender and Receiver may be used from any thread (one Receiver
// by one thread at a time). The Debouncer is not thread-safe. Diagnostic events of a watch are
// emitted on its watch thread, so the installed sink must accept events from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "error.hpp"
#include "fs.hpp"
#include "types.hpp"

namespace brindlex {

// ---- Events --------------------------------------------------------------------------------

// One change notification for a consumer. Every path is an owned host path.
struct SourceEvent {
  enum class Kind : std::uint8_t { Created, Modified, Removed, Moved, Rescan };
  Kind kind = Kind::Rescan;
  SourcePath path;  // empty for Rescan
  SourcePath to;    // the new path of Moved; empty otherwise

  static SourceEvent created(std::string path) { return {Kind::Created, {std::move(path)}, {}}; }
  static SourceEvent modified(std::string path) { return {Kind::Modified, {std::move(path)}, {}}; }
  static SourceEvent removed(std::string path) { return {Kind::Removed, {std::move(path)}, {}}; }
  static SourceEvent moved(std::string from, std::string to) {
    return {Kind::Moved, {std::move(from)}, {std::move(to)}};
  }
  static SourceEvent rescan() { return {}; }
  bool operator==(const SourceEvent&) const = default;
};

// "created", "modified", "removed", "moved" or "rescan".
std::string_view to_text(SourceEvent::Kind kind);

// ---- Cancellation --------------------------------------------------------------------------

// A shareable flag. Copies share one flag; a child is cancelled when its parent is (or when it is
// cancelled itself), never the other way round. Dropping a token cancels nothing.
class CancellationToken {
 public:
  CancellationToken();
  CancellationToken child() const;
  void cancel() const;
  bool is_cancelled() const;

 private:
  struct State;
  explicit CancellationToken(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// ---- Channel -------------------------------------------------------------------------------

enum class RecvStatus : std::uint8_t { Received, TimedOut, Closed };

namespace detail {
template <class T>
struct ChannelState {
  struct Slot {
    T value;
    bool ends_batch;
  };
  explicit ChannelState(std::size_t cap) : capacity(cap) {}
  std::mutex mu;
  std::condition_variable readable;
  std::condition_variable writable;
  std::deque<Slot> items;
  std::size_t capacity;
  std::size_t senders = 1;
  bool receiver_open = true;
};
}  // namespace detail

template <class T>
class Receiver;

// The sending side of a channel. Copies are further senders; the channel closes for its receiver
// once every sender is gone and what was queued has been received.
template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mu);
      ++state_->senders;
    }
  }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { reset(); }

  // Queues `value`, first waiting for room while the channel is full; `ends_batch` marks the last
  // value of a batch (Receiver::recv_batch). False, with the value dropped, when the receiver is
  // gone, or when `stop` is cancelled while waiting (checked every 100 ms).
  bool send(T value, bool ends_batch = false, const CancellationToken* stop = nullptr) {
    if (!state_) return false;
    std::unique_lock lock(state_->mu);
    while (state_->receiver_open && state_->items.size() >= state_->capacity) {
      if (stop != nullptr && stop->is_cancelled()) return false;
      state_->writable.wait_for(lock, std::chrono::milliseconds(100));
    }
    if (!state_->receiver_open) return false;
    state_->items.push_back({std::move(value), ends_batch});
    state_->readable.notify_one();
    return true;
  }

  // True once the receiver has been dropped or closed.
  bool receiver_gone() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mu);
    return !state_->receiver_open;
  }

  void reset() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mu);
      if (--state_->senders == 0) state_->readable.notify_all();
    }
    state_.reset();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ChannelState<T>> state_;
};

// The one receiving side of a channel. Dropping or closing it makes every send fail from then on.
template <class T>
class Receiver {
 public:
  using Clock = std::chrono::steady_clock;

  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  // The next value, waiting until `deadline` at most. Closed once every sender is gone and the
  // channel is empty.
  RecvStatus recv(T& out, Clock::time_point deadline) {
    bool ends_batch = false;
    return recv_slot(out, ends_batch, deadline);
  }

  // Appends values to `batch` up to and including the one that ends a batch: Received when that one
  // has come (or when the senders are gone after at least one value). TimedOut leaves the part
  // received so far in `batch` for the next call; Closed means the channel is closed and `batch`
  // is empty. Values are taken out while the batch grows, so a batch may be larger than the channel.
  RecvStatus recv_batch(std::vector<T>& batch, Clock::time_point deadline) {
    for (;;) {
      T value;
      bool ends_batch = false;
      const RecvStatus status = recv_slot(value, ends_batch, deadline);
      if (status == RecvStatus::Closed) return batch.empty() ? RecvStatus::Closed : RecvStatus::Received;
      if (status == RecvStatus::TimedOut) return status;
      batch.push_back(std::move(value));
      if (ends_batch) return RecvStatus::Received;
    }
  }

  // Number of values waiting.
  std::size_t queued() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mu);
    return state_->items.size();
  }

  // Refuses further sends and wakes every waiting sender; what was queued is dropped. A receive
  // waiting on another thread returns Closed.
  void close() {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    state_->receiver_open = false;
    state_->items.clear();
    state_->writable.notify_all();
    state_->readable.notify_all();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  RecvStatus recv_slot(T& out, bool& ends_batch, Clock::time_point deadline) {
    if (!state_) return RecvStatus::Closed;
    std::unique_lock lock(state_->mu);
    for (;;) {
      if (!state_->receiver_open) return RecvStatus::Closed;
      if (!state_->items.empty()) {
        out = std::move(state_->items.front().value);
        ends_batch = state_->items.front().ends_batch;
        state_->items.pop_front();
        state_->writable.notify_one();
        return RecvStatus::Received;
      }
      if (state_->senders == 0) return RecvStatus::Closed;
      if (state_->readable.wait_until(lock, deadline) == std::cv_status::timeout &&
          state_->items.empty() && state_->senders != 0 && state_->receiver_open) {
        return RecvStatus::TimedOut;
      }
    }
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A channel holding at most `capacity` values (at least one); unbounded with the largest size_t.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

inline constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

// ---- The watcher's changes and their translation ----------------------------------------------

// What kind of change the watcher saw, in the watcher's own terms.
enum class ChangeKind : std::uint8_t {
  Create,          // an object was created
  ModifyData,      // the data of an object changed
  ModifyMetadata,  // permissions, times or owner changed, nothing else
  ModifyOther,     // a change of an unspecified sort
  RenameBoth,      // a rename with both ends: paths[0] -> paths[1]
  RenameFrom,      // only the old end of a rename is known
  RenameTo,        // only the new end of a rename is known
  Remove,          // an object was removed
  Access,          // an object was read
  Other,           // anything unclassified
};

// One debounced change: its kind, its paths, and whether the watcher may have missed changes
// around it (then the consumer should list the sources again).
struct WatcherEvent {
  ChangeKind kind = ChangeKind::Other;
  std::vector<std::string> paths;
  bool rescan = false;
  bool operator==(const WatcherEvent&) const = default;
};

// The SourceEvent a debounced change stands for: Rescan when it carries the rescan flag; Created,
// Modified (of its data, or of its metadata alone), Removed with its first path, Moved from its
// first to its second path; nothing for any other kind or when it has too few paths.
std::optional<SourceEvent> translate(const WatcherEvent& event);

// ---- Debouncer -------------------------------------------------------------------------------

// One raw change as the kernel reported it, with its path resolved.
struct Notification {
  enum class Kind : std::uint8_t { Create, Modify, Attrib, MovedFrom, MovedTo, Remove, Overflow };
  Kind kind = Kind::Overflow;
  std::string path;          // empty for Overflow
  std::uint32_t cookie = 0;  // pairs MovedFrom with MovedTo
  bool is_dir = false;       // the object is a directory
};

// Holds raw notifications and lets out one merged change per path once that path has been quiet
// for the timeout (or, when it keeps changing, four timeouts after its first change):
//   - created, then changed → created; created, then removed → removed; changed, then
//     removed → removed; removed, then created → removed and created; metadata-only changes are
//     absorbed by any other change of the path;
//   - the two halves of a rename are paired by their cookie into one RenameBoth; an object created
//     and renamed within the window is reported as removed at its old name and created at its new
//     one; a lone old half (moved out of sight) comes out as a removal, a lone new half (moved in)
//     as a creation;
//   - no change is ever dropped, even of an object that lived within the window: a consumer may
//     have seen it meanwhile, in a listing of a directory above it (a refresh of a new directory);
//   - a rename closes what was pending for both of its paths, so later changes at those paths start
//     afresh and the order of changes of one path is kept;
//   - a kernel queue overflow comes out as one change with the rescan flag.
// Changes come out in the order of their first notification. Time is read from `clock`'s monotonic
// reading, so tests drive it by hand.
class Debouncer {
 public:
  Debouncer(fs::Clock& clock, std::chrono::nanoseconds timeout);

  void add(Notification notification);
  // The changes whose time has come, in order; removed from the debouncer.
  std::vector<WatcherEvent> take_ready();
  // Monotonic time (ns) by which take_ready may next have something; nullopt when nothing is held.
  // Never later than the true time, possibly earlier.
  std::optional<std::uint64_t> next_due_ns() const;
  std::size_t pending() const { return items_.size(); }

 private:
  struct Item {
    ChangeKind kind;
    std::vector<std::string> paths;
    std::uint64_t first_ns;
    std::uint64_t last_ns;
    bool rescan = false;
    bool replaced = false;   // Create of a path whose earlier object was removed in the window
    bool born = false;       // RenameFrom of an object created in the window
    bool is_dir = false;     // RenameFrom of a directory
    std::uint32_t cookie = 0;
  };
  std::uint64_t due(const Item& item) const;
  std::uint64_t push(Item item);
  void seal(const std::string& path);
  void merge(Notification::Kind kind, std::string path, std::uint64_t now);
  void rename_pending_under(const std::string& from, const std::string& to);

  fs::Clock& clock_;
  std::uint64_t timeout_ns_;
  std::uint64_t next_seq_ = 0;
  std::map<std::uint64_t, Item> items_;                         // by order of first notification
  std::unordered_map<std::string, std::uint64_t> open_;         // path -> item still merging
  std::unordered_map<std::uint32_t, std::uint64_t> moves_;      // cookie -> RenameFrom item
  std::optional<std::uint64_t> rescan_;                         // the held rescan item
  std::uint64_t earliest_due_ = std::numeric_limits<std::uint64_t>::max();
};

// ---- The kernel's calls --------------------------------------------------------------------

// The change-notification calls of the kernel. The default forwards to inotify; a test wraps it to
// inject failures. Must be safe to call from several threads at once.
class Notifier {
 public:
  virtual ~Notifier() = default;
  // A new notification descriptor, non-blocking and closed on exec.
  virtual Result<int> init() = 0;
  // Adds (or updates) the watch of `path`; the watch descriptor.
  virtual Result<int> add_watch(int fd, const std::string& path, std::uint32_t mask) = 0;
  virtual void remove_watch(int fd, int wd) = 0;
  // What is queued, up to `size` bytes of whole records; 0 when nothing is.
  virtual Result<std::size_t> read(int fd, char* buf, std::size_t size) = 0;
  virtual void close(int fd) = 0;
};

// The process's inotify Notifier.
Notifier& system_notifier();

// ---- The watch -------------------------------------------------------------------------------

struct WatchConfig {
  std::chrono::milliseconds debounce{500};
  Notifier* notifier = &system_notifier();
};

// A running watch: its cancellation token and its thread. Cancelling the token, or dropping or
// closing the receiver of its channel, ends the watch; join() then waits for its thread, and
// with it every thread of the watch, to end. Dropping a Watch neither cancels nor waits: the
// watch goes on by itself until it ends.
class Watch {
 public:
  Watch() = default;
  Watch(CancellationToken token, std::thread thread) : token_(std::move(token)), thread_(std::move(thread)) {}
  Watch(Watch&&) noexcept = default;
  Watch& operator=(Watch&& other) noexcept;
  ~Watch();

  const CancellationToken& token() const { return token_; }
  void cancel() const { token_.cancel(); }
  // Waits for the watch thread to end; returns at once when there is none (joined already).
  void join();

 private:
  CancellationToken token_;
  std::thread thread_;
};

// Starts a watch of `paths` (each a directory, watched with the whole tree below it, or any other
// object, watched by name in its directory) that sends on `events`. Returns once the watch is in
// place. Fails with IoError "failed to create watcher debouncer: {}" when the watcher cannot be made
// (one Rescan is then sent), "failed to watch {}: {}" (the path quoted) when a path cannot be
// watched, and with an IoError when the thread cannot be started; a failed start leaves no thread
// behind. The watch thread uses only `env`'s file system and clock, never its interrupt check.
Result<Watch> start_watch(const std::vector<SourcePath>& paths, Sender<SourceEvent> events, const Env& env,
                          const WatchConfig& config);

}  // namespace brindlex
