// LocalBackend: the Backend over the local file system. It holds only the Env its calls go through
// (the file system, so tests can inject faults into it on real directories, and the interrupt check
// a long listing consults between entries) and the settings of its watches; it has no other state.
#pragma once

#include "backend.hpp"
#include "exclude.hpp"
#include "fs.hpp"

namespace brindlex {

class LocalBackend final : public Backend {
 public:
  explicit LocalBackend(Env env = {}, WatchConfig watch = {}, ExcludeList exclude = {})
      : env_(std::move(env)), watch_(watch), exclude_(std::move(exclude)) {}
  // What scan and scan_subtree leave out below each root they list (exclude.hpp).
  const ExcludeList& exclude() const { return exclude_; }
  // Also Error::interrupted() when the interrupt check asks the listing to stop. Neither lists what
  // the exclude list leaves out.
  Result<std::vector<ScanItem>> scan(const SourcePath& root, ScanNotes* notes = nullptr) const override;
  Result<std::vector<ScanItem>> scan_subtree(const SourcePath& root, const std::vector<std::string>& names,
                                             ScanNotes* notes = nullptr) const override;
  Result<SourceMetadata> metadata(const SourcePath& path) const override;
  bool exists(const SourcePath& path) const override;
  Result<std::string> read_bytes(const SourcePath& path) const override;
  Result<fs::OpenedFile> open_file(const SourcePath& path) const override;
  // With inotify, the debounce timeout and the kernel's calls of the WatchConfig given at
  // construction (500 ms by default).
  Result<Watch> watch(const std::vector<SourcePath>& paths, Sender<SourceEvent> events) const override;
  std::string_view name() const override { return "local"; }
  bool supports_reflink() const override { return true; }

 private:
  Env env_;
  WatchConfig watch_;
  ExcludeList exclude_;
};

}  // namespace brindlex
