/*
 * Checks the texts of Error. An I/O error built from an OS number puts the OS's description and
 * that number in its payload, and display() adds an "I/O error: " prefix. One built from a message
 * carries os_errno 0. Each other kind has a fixed display template, and two ErrorKind members have
 * fixed numeric values.
 */
#include "error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace brindlex {
namespace {

TEST(Error, IoTextCarriesOsDescriptionAndNumber) {
  const Error e = Error::io(ENOENT);
  EXPECT_EQ(e.kind(), ErrorKind::IoError);
  EXPECT_EQ(e.os_errno(), ENOENT);
  // The payload joins the OS's text for ENOENT with its number in parentheses, and display() puts
  // the kind's prefix in front of that same payload.
  EXPECT_EQ(e.payload(), "No such file or directory (os error 2)");
  EXPECT_EQ(e.display(), "I/O error: No such file or directory (os error 2)");
}

TEST(Error, IoWithoutOsNumberUsesFixedText) {
  const Error e = Error::io_message("failed to write whole buffer");
  // A message-only I/O error reports os_errno 0, so callers checking for a specific OS number
  // never match it.
  EXPECT_EQ(e.os_errno(), 0);
  EXPECT_EQ(e.display(), "I/O error: failed to write whole buffer");
}

TEST(Error, DisplayTemplatesOfEveryKind) {
  const std::pair<Error, const char*> cases[] = {
      {Error::manifest_parse("p"), "Manifest parse error: p"},
      {Error::manifest_write("p"), "Manifest write error: p"},
      {Error::path_overlap("p"), "Path overlap: source and materialized roots must not overlap: p"},
      {Error::not_found("/a"), "Entry not found: /a"},
      {Error::already_exists("/a"), "Entry already exists: /a"},
      {Error::reflink_failed("p"), "Reflink failed: p"},
      {Error::watcher("p"), "Watcher error: p"},
      {Error::hash_mismatch("x", "y"), "Hash mismatch: expected x, got y"},
      {Error::invalid_path("empty path"), "Invalid path: empty path"},
  };
  // Each pair is checked on its own, so one wrong template does not hide the others.
  for (const auto& [error, text] : cases) EXPECT_EQ(error.display(), text);
  // These pin the enum's numeric values, so reordering or inserting ErrorKind members before these
  // two fails here.
  EXPECT_EQ(static_cast<int>(ErrorKind::InvalidPath), 9);
  EXPECT_EQ(static_cast<int>(ErrorKind::HashMismatch), 8);
}

}  // namespace
}  // namespace brindlex
