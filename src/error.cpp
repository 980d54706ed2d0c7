/*
 * Builds Error values and renders their text. Most factories store their text at construction, but
 * io() leaves the payload empty and marked undescribed. payload() then fills it from strerror_r on
 * first read and caches it. display() prefixes each kind's template, and only the IoError branch
 * goes through payload().
 */
#include "error.hpp"

#include <cerrno>
#include <cstring>

namespace brindlex {

std::string os_error_description(int os_errno) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(os_errno, buf, sizeof buf);
  // Copied into a string at once because buf is local and may hold the text.
  return std::string(text);
}

Error Error::io(int os_errno) { return Error(ErrorKind::IoError, {}, {}, os_errno, false); }

const std::string& Error::payload() const {
  if (!described_) {
    // For errno 2 this yields the OS text followed by " (os error 2)".
    payload_ = os_error_description(os_errno_);
    payload_ += " (os error ";
    payload_ += std::to_string(os_errno_);
    payload_ += ')';
    described_ = true;
  }
  return payload_;
}

Error Error::io_message(std::string description, int os_errno) {
  return Error(ErrorKind::IoError, std::move(description), {}, os_errno);
}

Error Error::interrupted() { return Error(ErrorKind::Interrupted, "interrupted", {}, 0); }

Error Error::source_changed(std::string description) { return io_message(std::move(description), ESTALE); }

// Also true for io(ESTALE), since only kind and number are compared.
bool Error::is_source_changed() const { return kind_ == ErrorKind::IoError && os_errno_ == ESTALE; }

Error Error::make(ErrorKind kind, std::string payload) { return Error(kind, std::move(payload), {}, 0); }

Error Error::hash_mismatch(std::string expected, std::string found) {
  return Error(ErrorKind::HashMismatch, std::move(expected), std::move(found), 0);
}

std::string Error::display() const {
  switch (kind_) {
    // IoError reads through payload() because payload_ may still be empty.
    case ErrorKind::IoError: return "I/O error: " + payload();
    case ErrorKind::ManifestParseError: return "Manifest parse error: " + payload_;
    case ErrorKind::ManifestWriteError: return "Manifest write error: " + payload_;
    case ErrorKind::PathOverlap:
      return "Path overlap: source and materialized roots must not overlap: " + payload_;
    case ErrorKind::EntryNotFound: return "Entry not found: " + payload_;
    case ErrorKind::EntryAlreadyExists: return "Entry already exists: " + payload_;
    case ErrorKind::ReflinkFailed: return "Reflink failed: " + payload_;
    case ErrorKind::WatcherError: return "Watcher error: " + payload_;
    case ErrorKind::HashMismatch: return "Hash mismatch: expected " + payload_ + ", got " + payload2_;
    case ErrorKind::InvalidPath: return "Invalid path: " + payload_;
    case ErrorKind::Interrupted: return "Interrupted";
  }
  // Reached only when kind_ holds a value outside the listed kinds.
  return payload_;
}

}  // namespace brindlex
