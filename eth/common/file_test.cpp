/*
 * Runs readWholeFile on real files in a temporary directory, covering content, the size limit and
 * error kinds.
 */
#include "eth/common/file.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "eth/common/test_fixtures.hpp"

namespace eth {

TEST(ReadWholeFile, ContentsMissingFilesAndTheLimit) {
  testing::TempDir dir("read-whole-file");
  const auto big = dir.path() / "big";
  // With a 65536-byte buffer this takes at least four reads.
  const std::string text(200000, 'x');  // several reads
  // The unnamed stream is destroyed at the semicolon, which flushes and closes the file before it
  // is read.
  std::ofstream(big, std::ios::binary) << text;

  auto got = readWholeFile(big);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, text);
  // A limit equal to the size passes; one byte less is refused.
  EXPECT_TRUE(readWholeFile(big, text.size()));

  auto tooLarge = readWholeFile(big, text.size() - 1, "a key file");
  ASSERT_FALSE(tooLarge);
  EXPECT_EQ(tooLarge.error().message, "read " + big.string() + ": larger than a key file can be");

  auto missing = readWholeFile(dir.path() / "none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrorKind::NotFound));
  auto folder = readWholeFile(dir.path());  // opens, then fails to read: not "not found"
  ASSERT_FALSE(folder);
  EXPECT_FALSE(folder.error().is(ErrorKind::NotFound));
}

}  // namespace eth
