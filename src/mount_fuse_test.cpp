// Our declarations of libfuse 3 against the library's own headers (where libfuse3-dev is
// installed): every size and offset the library reads from what we hand it, and the loading.
#include "mount_fuse.hpp"

#include <gtest/gtest.h>

#include <cstring>

#if __has_include(<fuse3/fuse_lowlevel.h>)
// Must be defined before the header is included; it selects the 3.1 API level the header declares.
#define FUSE_USE_VERSION 31
#include <fuse3/fuse_lowlevel.h>
// Gates the layout checks, so the file builds and the loading test runs where the headers are
// absent.
#define HAVE_FUSE_HEADERS 1
#endif

namespace brindlex {
namespace {

#ifdef HAVE_FUSE_HEADERS
// Compares one field's offset in our type and libfuse's; a failure message names the libfuse
// field, e.g. "fuse_conn_info.want".
#define SAME_FIELD(ours, theirs, field) \
  static_assert(offsetof(fuse3::ours, field) == offsetof(theirs, field), #theirs "." #field)

// Sizes are compared because the library reads or writes whole structs through the pointers we
// pass.
static_assert(sizeof(fuse3::ConnInfo) == sizeof(fuse_conn_info));
// The capability fields exchanged in init.
SAME_FIELD(ConnInfo, fuse_conn_info, capable);
SAME_FIELD(ConnInfo, fuse_conn_info, want);
// The bit must equal the library's for a request for spliced replies to mean the same thing.
static_assert(fuse3::kCapSpliceWrite == FUSE_CAP_SPLICE_WRITE);
static_assert(sizeof(fuse3::Context) == sizeof(fuse_ctx));
SAME_FIELD(Context, fuse_ctx, gid);
SAME_FIELD(Context, fuse_ctx, pid);
SAME_FIELD(Context, fuse_ctx, umask);
static_assert(sizeof(fuse3::Args) == sizeof(fuse_args));
SAME_FIELD(Args, fuse_args, argv);
SAME_FIELD(Args, fuse_args, allocated);
// Bit fields have no offsetof, so the test below checks the flag bits instead.
static_assert(sizeof(fuse3::FileInfo) == sizeof(fuse_file_info));
SAME_FIELD(FileInfo, fuse_file_info, fh);
SAME_FIELD(FileInfo, fuse_file_info, lock_owner);
SAME_FIELD(FileInfo, fuse_file_info, poll_events);
static_assert(sizeof(fuse3::EntryParam) == sizeof(fuse_entry_param));
SAME_FIELD(EntryParam, fuse_entry_param, attr);
SAME_FIELD(EntryParam, fuse_entry_param, attr_timeout);
SAME_FIELD(EntryParam, fuse_entry_param, entry_timeout);
static_assert(sizeof(fuse3::Buf) == sizeof(fuse_buf));
SAME_FIELD(Buf, fuse_buf, flags);
SAME_FIELD(Buf, fuse_buf, mem);
SAME_FIELD(Buf, fuse_buf, fd);
SAME_FIELD(Buf, fuse_buf, pos);
// buf is a one-element trailing array, so its offset and the struct's size together fix the
// layout.
static_assert(sizeof(fuse3::BufVec) == sizeof(fuse_bufvec));
SAME_FIELD(BufVec, fuse_bufvec, buf);
static_assert(int{fuse3::kBufIsFd} == int{FUSE_BUF_IS_FD} && int{fuse3::kBufFdSeek} == int{FUSE_BUF_FD_SEEK});
static_assert(fuse3::kRootIno == FUSE_ROOT_ID);
// The table is handed over with its size, so a slot missing or misplaced earlier shifts these
// later ones; checking the last one, copy_file_range, also pins the total length.
SAME_FIELD(LowlevelOps, fuse_lowlevel_ops, lookup);
SAME_FIELD(LowlevelOps, fuse_lowlevel_ops, open);
SAME_FIELD(LowlevelOps, fuse_lowlevel_ops, read);
SAME_FIELD(LowlevelOps, fuse_lowlevel_ops, readdir);
SAME_FIELD(LowlevelOps, fuse_lowlevel_ops, statfs);
SAME_FIELD(LowlevelOps, fuse_lowlevel_ops, create);
SAME_FIELD(LowlevelOps, fuse_lowlevel_ops, flock);
SAME_FIELD(LowlevelOps, fuse_lowlevel_ops, fallocate);
SAME_FIELD(LowlevelOps, fuse_lowlevel_ops, readdirplus);
SAME_FIELD(LowlevelOps, fuse_lowlevel_ops, copy_file_range);

// The bit fields the mount sets are the library's.
TEST(MountFuse, FileInfoBitsAreTheLibrarys) {
  // Zero-initialized, so only the two bits set below are nonzero.
  fuse3::FileInfo ours{};
  ours.keep_cache = 1;
  ours.cache_readdir = 1;
  fuse_file_info theirs;
  // Copying our bytes into libfuse's struct shows which of its named bit fields ours set; the
  // sizes are equal by the static_assert above.
  std::memcpy(&theirs, &ours, sizeof ours);
  EXPECT_EQ(theirs.keep_cache, 1u);
  EXPECT_EQ(theirs.cache_readdir, 1u);
  // These neighbours staying clear shows the set bits did not land in the wrong position.
  EXPECT_EQ(theirs.direct_io, 0u);
  EXPECT_EQ(theirs.noflush, 0u);
}
#endif

// Passes on either kind of machine: with libfuse3 the pointers are bound, and without it the error
// says what to install.
TEST(MountFuse, LoadsTheLibraryOrSaysWhatToInstall) {
  auto lib = fuse3::load_library();
  if (lib) {
    // The first and last symbols bound.
    EXPECT_NE((*lib)->session_new, nullptr);
    EXPECT_NE((*lib)->notify_inval_entry, nullptr);
  } else {
    // The message carries kLibraryName and part of kDebianPackages.
    EXPECT_NE(lib.error().display().find("libfuse3.so.3"), std::string::npos);
    EXPECT_NE(lib.error().display().find("libfuse3-3"), std::string::npos);
  }
}

}  // namespace
}  // namespace brindlex
