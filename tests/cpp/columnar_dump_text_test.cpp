// The pieces of dump's text that Python's own formatting defines: repr of a float, whole
// numbers of any size, and JSON strings as json.dumps(ensure_ascii=False) writes them.
#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <string>

#include "columnar/dump_text.hpp"

namespace quorvel {
namespace {

// In each case `whole` asks for a value with no fraction to print as an integer with every digit
// (24 gives "24", 1e22 gives all 23 digits, -0.0 gives "0"), while values with a fraction,
// subnormals and non-finite values keep repr's form.
TEST(DumpText, NumbersPrintAsPythonPrintsThem) {
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  const struct {
    double value;
    bool whole;
    // The Json cases show non-finite values written as quoted strings, since JSON has no literal
    // for them.
    DumpFormat format;
    const char* text;
  } cases[] = {
      {0.0, false, DumpFormat::Text, "0.0"},
      {-0.0, false, DumpFormat::Text, "-0.0"},
      {-0.0, true, DumpFormat::Text, "0"},
      {24.0, false, DumpFormat::Text, "24.0"},
      {24.0, true, DumpFormat::Text, "24"},
      {-273.15, true, DumpFormat::Text, "-273.15"},
      {1e-4, false, DumpFormat::Text, "0.0001"},
      {9.99e-5, false, DumpFormat::Text, "9.99e-05"},
      {123456789.5, false, DumpFormat::Text, "123456789.5"},
      {9999999999999998.0, false, DumpFormat::Text, "9999999999999998.0"},
      {1e16, false, DumpFormat::Text, "1e+16"},
      {1.5e16, false, DumpFormat::Text, "1.5e+16"},
      {1e22, false, DumpFormat::Text, "1e+22"},
      {1e22, true, DumpFormat::Text, "10000000000000000000000"},
      {9223372036854775808.0, true, DumpFormat::Text, "9223372036854775808"},
      {-9223372036854775808.0, true, DumpFormat::Text, "-9223372036854775808"},
      {5e-324, true, DumpFormat::Text, "5e-324"},
      {1.7976931348623157e308, false, DumpFormat::Text, "1.7976931348623157e+308"},
      {std::nan(""), true, DumpFormat::Text, "nan"},
      {std::nan(""), false, DumpFormat::Json, "\"nan\""},
      {-kInfinity, false, DumpFormat::Text, "-inf"},
      {kInfinity, true, DumpFormat::Json, "\"inf\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A leading "x" shows that the text is appended after what the string already holds, not
    // written over it.
    std::string out = "x";
    append_number_text(out, c.value, c.whole, c.format);
    EXPECT_EQ(out, std::string("x") + c.text);
  }
}

TEST(DumpText, StringsAreQuotedAsJson) {
  const struct {
    // A std::string, so the case built with an explicit length of 7 keeps its embedded NUL.
    std::string text;
    const char* quoted;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("nul\0x\x1f\x7f", 7), "\"nul\\u0000x\\u001f\x7f\""},
      {"Z\xc3\xbcrich \xc2\xb0", "\"Z\xc3\xbcrich \xc2\xb0\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quoted);
    std::string out;
    append_json_string(out, c.text);
    EXPECT_EQ(out, c.quoted);
  }
}

}  // namespace
}  // namespace quorvel
