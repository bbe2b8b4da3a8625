/*
 * AppendFloat appends a double's shortest decimal text and returns true. Magnitudes from 1e-6 to
 * below 1e21 are written plainly, padding with zeros past the significant digits; others use an
 * exponent with its sign. NaN and infinities are refused and leave the string unchanged.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "json/writer.h"

namespace quenbar::json {
namespace {

TEST(AppendFloat, ShortestTextInTheWritersNotation) {
  struct Case {
    double v;
    const char* want;
  };
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {2.5, "2.5"},
      {-3.75, "-3.75"},
      {0.1, "0.1"},
      {1.8400888292586466, "1.8400888292586466"},
      {0.000001, "0.000001"},
      {0.0000012345, "0.0000012345"},
      {1e-7, "1e-7"},
      {-2.5e-10, "-2.5e-10"},
      {5e-324, "5e-324"},
      {1e20, "100000000000000000000"},
      {123456789012345678901.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {12345.678, "12345.678"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    // Starting with "x" shows the text is appended, not assigned.
    std::string out = "x";
    ASSERT_TRUE(AppendFloat(out, c.v)) << c.want;
    EXPECT_EQ(out, std::string("x") + c.want);
  }
  // Non-finite values return false and leave the existing "x" as it was.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    std::string out = "x";
    EXPECT_FALSE(AppendFloat(out, bad));
    EXPECT_EQ(out, "x");
  }
}

}  // namespace
}  // namespace quenbar::json
