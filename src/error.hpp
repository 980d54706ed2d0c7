// The single error type of the core library and the Result alias every fallible core call returns.
//
// An Error is a kind plus its payload. IoError keeps the OS error number (0 when the error was raised
// by us without one) and its description, so both the Display text and the bare I/O text can be made.
// The description of an OS error is made only when it is first read: most I/O errors are expected
// (a probe that finds nothing) and are dropped unread. Errors are plain values: copyable,
// comparable, safe to move between threads (not to share between them while being read).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace brindlex {

enum class ErrorKind : std::uint8_t {
  IoError = 0,
  ManifestParseError = 1,
  ManifestWriteError = 2,
  PathOverlap = 3,
  EntryNotFound = 4,
  EntryAlreadyExists = 5,
  ReflinkFailed = 6,
  WatcherError = 7,
  HashMismatch = 8,
  InvalidPath = 9,
  // Not one of the kinds a caller sees as such: the operation stopped because its caller asked it
  // to (Ctrl-C). The binding re-raises the caller's own exception (KeyboardInterrupt).
  Interrupted = 10,
};

class Error {
 public:
  // An I/O error carrying an OS error number; its text is "<strerror> (os error N)".
  static Error io(int os_errno);
  // An I/O error raised by the system itself, with a fixed description and, optionally, the OS
  // error number it stands for.
  static Error io_message(std::string description, int os_errno = 0);
  // The operation was stopped by its caller's interrupt check; everything it did has been undone.
  static Error interrupted();
  // A source changed or vanished while it was being read, so what was read is not what was listed:
  // normal while sources are being worked on, and left for the next look rather than failing the
  // call. An IoError with ESTALE (which a network file system also gives for a handle gone stale).
  static Error source_changed(std::string description);
  // Whether this is such an error.
  bool is_source_changed() const;
  // Any kind with a text payload (every kind but IoError and HashMismatch).
  static Error make(ErrorKind kind, std::string payload);
  static Error hash_mismatch(std::string expected, std::string found);

  static Error manifest_parse(std::string p) { return make(ErrorKind::ManifestParseError, std::move(p)); }
  static Error manifest_write(std::string p) { return make(ErrorKind::ManifestWriteError, std::move(p)); }
  static Error path_overlap(std::string p) { return make(ErrorKind::PathOverlap, std::move(p)); }
  static Error not_found(std::string p) { return make(ErrorKind::EntryNotFound, std::move(p)); }
  static Error already_exists(std::string p) { return make(ErrorKind::EntryAlreadyExists, std::move(p)); }
  static Error reflink_failed(std::string p) { return make(ErrorKind::ReflinkFailed, std::move(p)); }
  static Error watcher(std::string p) { return make(ErrorKind::WatcherError, std::move(p)); }
  static Error invalid_path(std::string p) { return make(ErrorKind::InvalidPath, std::move(p)); }

  ErrorKind kind() const { return kind_; }
  // OS error number of an IoError, 0 when there is none (or for other kinds).
  int os_errno() const { return os_errno_; }
  // The payload text: for IoError the I/O error's own text, for HashMismatch the expected value.
  const std::string& payload() const;
  // The second payload of HashMismatch (the found value); empty otherwise.
  const std::string& payload2() const { return payload2_; }
  // The kind's display template filled in, e.g. "Invalid path: empty path".
  std::string display() const;

  bool operator==(const Error& other) const {
    return kind_ == other.kind_ && os_errno_ == other.os_errno_ && payload() == other.payload() &&
           payload2_ == other.payload2_;
  }

 private:
  Error(ErrorKind kind, std::string payload, std::string payload2, int os_errno, bool described = true)
      : kind_(kind), payload_(std::move(payload)), payload2_(std::move(payload2)), os_errno_(os_errno),
        described_(described) {}

  ErrorKind kind_;
  mutable std::string payload_;
  std::string payload2_;
  int os_errno_;
  mutable bool described_;  // false: payload_ is the OS description of os_errno_, not made yet
};

template <class T>
using Result = std::expected<T, Error>;

// The OS description of an error number, without the " (os error N)" suffix.
std::string os_error_description(int os_errno);

// Shorthand for returning an error from a function returning Result<T>.
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace brindlex
