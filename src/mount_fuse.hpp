// The few parts of libfuse 3's low-level interface that a mount uses, declared here, and the
// library itself loaded at run time (dlopen "libfuse3.so.3").
//
// Why our own declarations: the module must import, and every other feature work, on a machine
// without libfuse, and the wheel must carry no libfuse (nor need its headers to be built). So
// nothing links against it: the functions are looked up when the first mount starts, and the types
// are declared here as libfuse 3 lays them out (its ABI is stable across 3.x: structs grow only at
// their end, and a function whose arguments changed keeps its old form under the symbol version
// "FUSE_3.0", which is the one asked for). mount_fuse_test.cpp checks every size and offset against
// libfuse3-dev's headers where they are installed.
//
// FuseLibrary is loaded once per process and never unloaded; its function pointers may be called
// from any thread.
#pragma once

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "error.hpp"

namespace brindlex::fuse3 {

using ino_t = std::uint64_t;
struct Request;  // opaque: fuse_req
using req_t = Request*;
struct Session;  // opaque: fuse_session
inline constexpr ino_t kRootIno = 1;

// What the kernel and the library offer, and what the file system wants of it (set in init).
struct ConnInfo {
  unsigned proto_major;
  unsigned proto_minor;
  unsigned max_write;
  unsigned max_read;
  unsigned max_readahead;
  unsigned capable;
  unsigned want;
  unsigned max_background;
  unsigned congestion_threshold;
  unsigned time_gran;
  unsigned reserved[22];
};
inline constexpr unsigned kCapSpliceWrite = 1u << 7;  // replies spliced from a file into the device

// Who made a request.
struct Context {
  uid_t uid;
  gid_t gid;
  pid_t pid;
  mode_t umask;
};

struct Args {
  int argc;
  char** argv;
  int allocated;
};

struct FileInfo {
  int flags;
  unsigned int writepage : 1;
  unsigned int direct_io : 1;
  unsigned int keep_cache : 1;
  unsigned int flush : 1;
  unsigned int nonseekable : 1;
  unsigned int flock_release : 1;
  unsigned int cache_readdir : 1;
  unsigned int noflush : 1;
  unsigned int padding : 24;
  unsigned int padding2 : 32;
  std::uint64_t fh;
  std::uint64_t lock_owner;
  std::uint32_t poll_events;
};

struct EntryParam {
  ino_t ino;
  std::uint64_t generation;
  struct stat attr;
  double attr_timeout;
  double entry_timeout;
};

enum BufFlags : int { kBufIsFd = 1 << 1, kBufFdSeek = 1 << 2, kBufFdRetry = 1 << 3 };

struct Buf {
  std::size_t size;
  int flags;  // BufFlags
  void* mem;
  int fd;
  off_t pos;
};

struct BufVec {
  std::size_t count;
  std::size_t idx;
  std::size_t off;
  Buf buf[1];
};

// The operations table, in libfuse's order, up to the last one a mount answers (the library is
// told its size, and takes the missing tail as absent). Unused slots are plain pointers.
struct LowlevelOps {
  void (*init)(void* userdata, ConnInfo* conn);
  void (*destroy)(void* userdata);
  void (*lookup)(req_t req, ino_t parent, const char* name);
  void (*forget)(req_t req, ino_t ino, std::uint64_t nlookup);
  void (*getattr)(req_t req, ino_t ino, FileInfo* fi);
  void (*setattr)(req_t req, ino_t ino, struct stat* attr, int to_set, FileInfo* fi);
  void (*readlink)(req_t req, ino_t ino);
  void (*mknod)(req_t req, ino_t parent, const char* name, mode_t mode, dev_t rdev);
  void (*mkdir)(req_t req, ino_t parent, const char* name, mode_t mode);
  void (*unlink)(req_t req, ino_t parent, const char* name);
  void (*rmdir)(req_t req, ino_t parent, const char* name);
  void (*symlink)(req_t req, const char* link, ino_t parent, const char* name);
  void (*rename)(req_t req, ino_t parent, const char* name, ino_t newparent, const char* newname, unsigned flags);
  void (*link)(req_t req, ino_t ino, ino_t newparent, const char* newname);
  void (*open)(req_t req, ino_t ino, FileInfo* fi);
  void (*read)(req_t req, ino_t ino, std::size_t size, off_t off, FileInfo* fi);
  void (*write)(req_t req, ino_t ino, const char* buf, std::size_t size, off_t off, FileInfo* fi);
  void (*flush)(req_t req, ino_t ino, FileInfo* fi);
  void (*release)(req_t req, ino_t ino, FileInfo* fi);
  void (*fsync)(req_t req, ino_t ino, int datasync, FileInfo* fi);
  void (*opendir)(req_t req, ino_t ino, FileInfo* fi);
  void (*readdir)(req_t req, ino_t ino, std::size_t size, off_t off, FileInfo* fi);
  void (*releasedir)(req_t req, ino_t ino, FileInfo* fi);
  void (*fsyncdir)(req_t req, ino_t ino, int datasync, FileInfo* fi);
  void (*statfs)(req_t req, ino_t ino);
  void (*setxattr)(req_t req, ino_t ino, const char* name, const char* value, std::size_t size, int flags);
  void (*getxattr)(req_t req, ino_t ino, const char* name, std::size_t size);
  void (*listxattr)(req_t req, ino_t ino, std::size_t size);
  void (*removexattr)(req_t req, ino_t ino, const char* name);
  void (*access)(req_t req, ino_t ino, int mask);
  void (*create)(req_t req, ino_t parent, const char* name, mode_t mode, FileInfo* fi);
  void* getlk;
  void* setlk;
  void* bmap;
  void* ioctl;
  void* poll;
  void* write_buf;
  void* retrieve_reply;
  void* forget_multi;
  void* flock;
  void (*fallocate)(req_t req, ino_t ino, int mode, off_t offset, off_t length, FileInfo* fi);
  void (*readdirplus)(req_t req, ino_t ino, std::size_t size, off_t off, FileInfo* fi);
  void (*copy_file_range)(req_t req, ino_t ino_in, off_t off_in, FileInfo* fi_in, ino_t ino_out, off_t off_out,
                          FileInfo* fi_out, std::size_t len, int flags);
};

// The library's functions a mount calls.
struct FuseLibrary {
  Session* (*session_new)(Args* args, const LowlevelOps* ops, std::size_t op_size, void* userdata);
  int (*session_mount)(Session* se, const char* mountpoint);
  int (*session_loop_mt)(Session* se, int clone_fd);  // the "FUSE_3.0" form
  void (*session_exit)(Session* se);
  void (*session_unmount)(Session* se);
  void (*session_destroy)(Session* se);
  void* (*req_userdata)(req_t req);
  const Context* (*req_ctx)(req_t req);
  int (*reply_err)(req_t req, int err);
  void (*reply_none)(req_t req);
  int (*reply_entry)(req_t req, const EntryParam* e);
  int (*reply_attr)(req_t req, const struct stat* attr, double attr_timeout);
  int (*reply_open)(req_t req, const FileInfo* fi);
  int (*reply_buf)(req_t req, const char* buf, std::size_t size);
  int (*reply_data)(req_t req, BufVec* bufv, int flags);
  int (*reply_statfs)(req_t req, const struct statvfs* stbuf);
  std::size_t (*add_direntry)(req_t req, char* buf, std::size_t bufsize, const char* name, const struct stat* stbuf,
                              off_t off);
  std::size_t (*add_direntry_plus)(req_t req, char* buf, std::size_t bufsize, const char* name,
                                   const EntryParam* e, off_t off);
  int (*notify_inval_inode)(Session* se, ino_t ino, off_t off, off_t len);
  int (*notify_inval_entry)(Session* se, ino_t parent, const char* name, std::size_t namelen);
};

// The file name dlopen is asked for, and the Debian packages that bring it and the mount helper.
inline constexpr const char* kLibraryName = "libfuse3.so.3";
inline constexpr const char* kDebianPackages = "libfuse3-3 and fuse3";

// The library, loaded on first use. IoError naming the library and the packages to install when it
// cannot be loaded, or naming the symbol that it lacks.
Result<const FuseLibrary*> load_library();

}  // namespace brindlex::fuse3
