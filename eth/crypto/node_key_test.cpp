/*
 * Checks the key file functions against a real temporary folder. One test writes a key and
 * inspects modes, size and leftovers before reading it back; the other feeds damaged texts to the
 * reader and compares the exact error messages.
 */
#include "eth/crypto/node_key.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "eth/common/test_fixtures.hpp"

namespace eth {
namespace fs = std::filesystem;

class NodeKeyFile : public ::testing::Test {
 protected:
  // The temporary stream closes at the end of the statement, so the text is on file before a test
  // reads it.
  void put(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }
  testing::TempDir tmp_{"nodekey"};
  // Initialised from tmp_, so it must stay declared after it.
  const fs::path& root_ = tmp_.path();
};

TEST_F(NodeKeyFile, WritesPrivateFileInPrivateFolder) {
  auto key = PrivateKey::generate();
  fs::path file = root_ / "vynhubd" / "nodekey";
  ASSERT_TRUE(writeNodeKeyFile(file, key));
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(fs::file_size(file), 64u);
  EXPECT_EQ(*readNodeKeyFile(file), key);
  // Overwriting an existing, looser file leaves it 0600.
  ::chmod(file.c_str(), 0644);
  ASSERT_TRUE(writeNodeKeyFile(file, key));
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A single entry in the folder shows that neither write left its temporary file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(NodeKeyFile, ReadRefusesDamagedFiles) {
  const std::string good = "4646464646464646464646464646464646464646464646464646464646464646";
  struct Case { std::string text; const char* err; };
  // A null err means the text must load. The 64 zeros pass the length and digit checks and fail
  // only in the key's range check.
  for (auto& [text, err] : std::vector<Case>{
           {good + "\n", nullptr},
           {good.substr(0, 63), "key file too short, want 64 hex characters"},
           {good + "00", "key file too long, want 64 hex characters"},
           {good.substr(0, 63) + "g", "invalid character in key file"},
           {std::string(64, '0'), "invalid private key"},
       }) {
    put(root_ / "k", text);
    auto r = readNodeKeyFile(root_ / "k");
    if (!err) {
      EXPECT_TRUE(r) << text;
    } else {
      ASSERT_FALSE(r) << text;
      EXPECT_EQ(r.error().message, err);
    }
  }
  EXPECT_FALSE(readNodeKeyFile(root_ / "missing"));
}

}  // namespace eth
