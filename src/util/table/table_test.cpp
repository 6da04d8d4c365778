/*
 * Compares whole rendered tables with literal text, so widths, centring, rules and line ends are
 * checked together.
 */
#include "src/util/table/table.hpp"

#include <gtest/gtest.h>

namespace vyn::util::table {
namespace {

TEST(Table, CentresCellsInABoxWithARuleBetweenRows) {
  Table t({"ACCOUNT", "BALANCE(ethers)"});
  t.Append({"0xAB", "1.500000"});
  // These 12 characters set the column's width: "ACCOUNT" has 7, so its 5 spare blanks split into
  // 2 left and 3 right, beside the fixed blank at either edge.
  t.Append({"0x1234567890", "0.000001"});
  EXPECT_EQ(t.Render(),
            "+--------------+-----------------+\n"
            "|   ACCOUNT    | BALANCE(ethers) |\n"
            "+--------------+-----------------+\n"
            "|     0xAB     |    1.500000     |\n"
            "+--------------+-----------------+\n"
            "| 0x1234567890 |    0.000001     |\n"
            "+--------------+-----------------+\n");
}

TEST(Table, ShortRowsLineBreaksAndWideCharacters) {
  Table t({"a", "b"});
  t.Append({"x\ny"});   // a line end would split the row
  // The first cell is five bytes but has width 3, the same as "x y", so the column does not grow.
  t.Append({"\xc3\xa9t\xc3\xa9", "1", "dropped"});  // "été": three code points
  EXPECT_EQ(t.Rows(), 2u);
  EXPECT_EQ(t.Render(),
            "+-----+---+\n"
            "|  a  | b |\n"
            "+-----+---+\n"
            "| x y |   |\n"
            "+-----+---+\n"
            "| \xc3\xa9t\xc3\xa9 | 1 |\n"
            "+-----+---+\n");
  // Without rows the output ends at the rule below the header.
  EXPECT_EQ(Table({"only"}).Render(), "+------+\n| only |\n+------+\n");
}

}  // namespace
}  // namespace vyn::util::table
