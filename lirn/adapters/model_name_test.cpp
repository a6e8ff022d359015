/*
 * Checks model_name over missing, blank and named texts, Unicode spaces among them, and
 * model_member over members of each JSON kind.
 */
#include "lirn/adapters/model_name.hpp"

#include <gtest/gtest.h>

namespace lirn {
namespace {

TEST(ModelName, ABlankNameIsNoModelAndANamedOneIsKeptAsWritten) {
  using Model = std::optional<std::string>;
  // Pairs of input and expected result; trimming only decides whether a text is blank, so " gpt-5
  // " comes back with its spaces.
  const std::pair<Model, Model> cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"\t\n\r ", std::nullopt},
      {"\u00a0\u3000\u2028", std::nullopt},  // no-break, ideographic and line separator spaces
      {"gpt-5", "gpt-5"},
      {" gpt-5 ", " gpt-5 "},
      {"\u200b", "\u200b"},  // a zero-width space is no white space
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(model_name(text), want) << text.value_or("(none)");
}

TEST(ModelName, AMemberIsReadOnlyWhenItIsText) {
  // Covers a blank string, a name, a number, a null and, below, a missing key.
  const Json obj = {{"blank", " \u00a0"}, {"named", "m1"}, {"number", 5}, {"null", nullptr}};
  EXPECT_EQ(model_member(obj, "blank"), std::nullopt);
  EXPECT_EQ(model_member(obj, "named"), "m1");
  EXPECT_EQ(model_member(obj, "number"), std::nullopt);
  EXPECT_EQ(model_member(obj, "null"), std::nullopt);
  EXPECT_EQ(model_member(obj, "missing"), std::nullopt);
  // An array holds no member "named", so the read gives none.
  EXPECT_EQ(model_member(Json::array({"m1"}), "named"), std::nullopt);
}

}  // namespace
}  // namespace lirn
