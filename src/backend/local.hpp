// LocalBackend: the Backend over the local file system. It holds only the Env its calls go through
// (the file system, so tests can inject faults into it on real directories, and the interrupt check
// a long listing consults between entries); it has no other state.
#pragma once

#include "backend.hpp"
#include "fs.hpp"

namespace brindlex {

class LocalBackend final : public Backend {
 public:
  explicit LocalBackend(Env env = {}) : env_(std::move(env)) {}
  // Also Error::interrupted() when the interrupt check asks the listing to stop.
  Result<std::vector<ScanItem>> scan(const SourcePath& root) const override;
  Result<SourceMetadata> metadata(const SourcePath& path) const override;
  Result<std::string> read_bytes(const SourcePath& path) const override;
  std::string_view name() const override { return "local"; }
  bool supports_reflink() const override { return true; }

 private:
  Env env_;
};

}  // namespace brindlex
