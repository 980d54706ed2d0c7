// LocalBackend: the Backend over the local file system. It has no fields and no state; every call
// goes through fs::current(), so tests can inject faults into it on real directories.
#pragma once

#include "backend.hpp"

namespace brindlex {

class LocalBackend final : public Backend {
 public:
  Result<std::vector<ScanItem>> scan(const SourcePath& root) const override;
  Result<SourceMetadata> metadata(const SourcePath& path) const override;
  Result<std::string> read_bytes(const SourcePath& path) const override;
  std::string_view name() const override { return "local"; }
  bool supports_reflink() const override { return true; }
};

}  // namespace brindlex
