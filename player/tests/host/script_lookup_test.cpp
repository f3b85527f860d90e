// The script file found in the game folder: only a regular file (or a link to
// one) is taken, so that a FIFO or a folder named like a script neither holds
// the start-up in its open nor hides the real script.
#include "script_lookup.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "temp_dir.hpp"

namespace velk {
namespace {

using test::TempDir;

TEST(ScriptLookup, OnlyARegularFileIsTakenForTheScript) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir.path() / "a.hcb").c_str(), 0644), 0);
  dir.mkdir("b.hcb");
  EXPECT_FALSE(find_script(dir.path()));  // nothing else there yet
  dir.write("c.hcb", "script");
  auto found = find_script(dir.path());
  ASSERT_TRUE(found) << found.error().alternate();
  EXPECT_EQ(found->filename(), "c.hcb");
}

}  // namespace
}  // namespace velk
