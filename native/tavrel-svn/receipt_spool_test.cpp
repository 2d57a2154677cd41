// receipt_spool_test.cpp: receipts in bounded memory give back exactly the
// bytes written, across the move to the temporary file and back.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "internal/testing/temp_dir.hpp"
#include "native/tavrel-svn/receipt_spool.hpp"

namespace tavrel::svnhelper {
namespace {

namespace fs = std::filesystem;

// Everything the spool would send to standard output.
std::string Sent(const ReceiptSpool& spool) {
  FILE* out = std::tmpfile();
  EXPECT_NE(out, nullptr);
  EXPECT_TRUE(spool.WriteTo(out));
  std::string bytes(static_cast<size_t>(std::ftell(out)), '\0');
  std::rewind(out);
  EXPECT_EQ(std::fread(bytes.data(), 1, bytes.size(), out), bytes.size());
  std::fclose(out);
  return bytes;
}

std::string Piece(int i) { return "{\"path\":\"d/f" + std::to_string(i) + ".txt\"},"; }

TEST(ReceiptSpool, GivesBackTheBytesInOrderWhetherOrNotTheyLeftMemory) {
  ::tavrel::testing::TempDir dir;
  for (size_t limit : {size_t{1} << 20, size_t{64}, size_t{1}}) {
    SCOPED_TRACE(limit);
    ReceiptSpool spool(dir.path().string(), limit);
    std::string want;
    for (int i = 0; i < 500; ++i) {
      spool.Append(Piece(i));
      want += Piece(i);
    }
    EXPECT_EQ(spool.size(), want.size());
    EXPECT_EQ(spool.spilled(), limit < want.size());
    EXPECT_EQ(Sent(spool), want);
    // The file has no name: nothing is left in the folder.
    EXPECT_TRUE(fs::is_empty(dir.path()));
  }
}

// A target whose status call fails takes its entries back: the cut may fall
// in memory or inside the file, and later bytes follow the cut directly.
TEST(ReceiptSpool, TruncateDropsTheTailWhereverItIs) {
  ::tavrel::testing::TempDir dir;
  struct Case {
    size_t limit;
    size_t keep;
  } cases[] = {{1 << 20, 700}, {256, 700}, {256, 100}, {256, 0}, {256, 1200}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.limit) + "/" + std::to_string(c.keep));
    ReceiptSpool spool(dir.path().string(), c.limit);
    std::string want;
    for (int i = 0; i < 60; ++i) {
      spool.Append(Piece(i));
      want += Piece(i);
    }
    ASSERT_LE(c.keep, want.size());
    spool.Truncate(c.keep);
    want.resize(c.keep);
    EXPECT_EQ(spool.size(), want.size());
    for (int i = 0; i < 40; ++i) {
      spool.Append("<" + std::to_string(i) + ">");
      want += "<" + std::to_string(i) + ">";
    }
    EXPECT_EQ(Sent(spool), want);
  }
}

TEST(ReceiptSpool, BuiltDocumentStaysInMemory) {
  const std::string doc(1 << 20, 'x');
  ReceiptSpool spool = ReceiptSpool::Of(doc);
  spool.Append("\n");
  EXPECT_FALSE(spool.spilled());
  EXPECT_EQ(Sent(spool), doc + "\n");
  ReceiptSpool moved = std::move(spool);
  EXPECT_EQ(Sent(moved), doc + "\n");
}

}  // namespace
}  // namespace tavrel::svnhelper
