// A test fixture owning a scoped temporary directory with a source tree beside a workspace root,
// for the workspace operation tests.
#pragma once

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "fs.hpp"
#include "manifest.hpp"
#include "testing/by_path.hpp"
#include "testing/temp_dir.hpp"
#include "workspace.hpp"

namespace brindlex::test {

class WorkspaceTest : public ::testing::Test {
 protected:
  // The source tree (under src/) and the workspace root (ws/) live side by side in one temp dir.
  std::string src(std::string_view rel = {}) const { return rel.empty() ? dir_.join("src") : dir_.join("src/" + std::string(rel)); }
  std::string root(std::string_view rel = {}) const { return rel.empty() ? dir_.join("ws") : dir_.join("ws/" + std::string(rel)); }

  void SetUp() override { ::mkdir(src().c_str(), 0777); }

  // Writes a source file, creating its directories.
  void source_file(std::string_view rel, std::string_view data) {
    const std::string path = src(rel);
    ASSERT_TRUE(fs::create_dir_all(fs::local(), fs::parent(path)).has_value());
    write_file(path, data);
  }

  // A new workspace at root(); `env` gives it a wrapped file system or clock.
  Workspace init(MaterializeStrategy strategy = MaterializeStrategy::Reflink, Env env = {}) {
    auto ws = Workspace::init_with_strategy(root(), strategy, std::move(env));
    EXPECT_TRUE(ws.has_value());
    return std::move(*ws);
  }

  static VirtualPath vp(std::string_view text) { return *VirtualPath::make(text); }

  // The manifest as saved on disk.
  Manifest saved(const Workspace& ws) const {
    auto m = manifest::load(ws.manifest_path);
    EXPECT_TRUE(m.has_value());
    return m ? *m : Manifest{};
  }

  // Asserts the manifest on disk holds exactly the in-memory catalog.
  void expect_saved(const Workspace& ws) const { EXPECT_EQ(saved(ws), ws.catalog.manifest()); }

  ScopedTempDir dir_;
};

}  // namespace brindlex::test
