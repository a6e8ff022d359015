/*
 * Tests the title and injected-content rules with tables of texts and expected results. The cases
 * pin exact boundaries: tag stripping, the 80-character cut and prefix matching. The message cases
 * build transcripts with text_msg.
 */
#include "lirn/adapters/titles.hpp"

#include <gtest/gtest.h>

#include "lirn/adapters/content.hpp"

namespace lirn {
namespace {

TEST(ExtractTag, FindsTheFirstBlockUntrimmed) {
  // The body of the first block keeps its spaces, and the later block is never reached.
  EXPECT_EQ(extract_tag("x <a> one </a> <a>two</a>", "a"), " one ");
  // The close before the first open is skipped, because the close is searched only after the open.
  EXPECT_EQ(extract_tag("</a> <a>two</a>", "a"), "two");
  EXPECT_EQ(extract_tag("<a>open", "a"), std::nullopt);
  EXPECT_EQ(extract_tag("none", "a"), std::nullopt);
}

TEST(StripTagBlock, ReplacesEachBlockWithASpace) {
  EXPECT_EQ(strip_tag_block("a<t>x</t>b<t>y</t>c", "t"), "a b c");
  // The unclosed block drops the rest, leaving only its separating space.
  EXPECT_EQ(strip_tag_block("keep<t>never closed", "t"), "keep ");
  EXPECT_EQ(strip_tag_block("plain", "t"), "plain");
}

TEST(CleanTitleCandidate, Table) {
  // s81 and s80 pin the cut: 81 characters give the first 80 plus "…", while exactly 80 stay
  // whole.
  const std::string s81(81, 'x');
  const std::string s80(80, 'x');
  struct Case {
    std::string in;
    std::string title;
  };
  // Blank args fall back to the name, but blank args with no name give "". A line feed, or 62
  // bytes inside the brackets, leave the '<' text as it is, while 61 bytes still count as a tag.
  // The é case shows the cap counts characters, since é takes two bytes.
  const Case cases[] = {
      {"<system-reminder>remember this</system-reminder>", ""},
      {"<command-name>/review</command-name><command-args>fix the login</command-args>", "fix the login"},
      {"<command-name>/review</command-name><command-args>  </command-args>", "/review"},
      {"<command-args> </command-args>", ""},
      {"before <system-reminder>never closed", "before"},
      {"<local-command-caveat>c</local-command-caveat>ask <local-command-stdout>o</local-command-stdout>this", "ask this"},
      {"one<br>two", "one two"},
      {"a <b\nc> d", "a <b c> d"},
      {"a <" + std::string(61, 'x') + "> b", "a b"},
      {"a <" + std::string(62, 'x') + "> b", "a <" + std::string(62, 'x') + "> b"},
      {"[image] what is this?", "what is this?"},
      {"  spread\tover\n\nlines  ", "spread over lines"},
      {s81, s80 + "\u2026"},
      {s80, s80},
      {"\u00e9" + std::string(80, 'x'), "\u00e9" + std::string(79, 'x') + "\u2026"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_title_candidate(c.in), c.title) << c.in;
}

TEST(TitleFromMessages, SkipsMetaAndAssistantMessages) {
  std::vector<TranscriptMessage> messages;
  messages.push_back(text_msg(Role::User, "<environment_context>cwd</environment_context>", 0));
  messages.push_back(text_msg(Role::Assistant, "assistant words", 0));
  messages.push_back(text_msg(Role::User, "<system-reminder>x</system-reminder>", 0));
  messages.back().kind = MessageKind::Text;  // gives no title even as text
  messages.push_back(text_msg(Role::User, "the real question", 0));
  EXPECT_EQ(title_from_messages(messages), "the real question");
  // With the last message removed, no remaining Text user message yields a title, so none comes
  // back.
  messages.pop_back();
  EXPECT_EQ(title_from_messages(messages), std::nullopt);
}

TEST(SessionTitle, StoredThenMessagesThenUntitled) {
  const std::vector<TranscriptMessage> asked = {text_msg(Role::User, "the real question", 0)};
  struct Case {
    const char* stored;
    std::vector<TranscriptMessage> messages;
    std::string title;
  };
  // Short tags in the stored title are dropped and the gaps collapse. A stored text that cleans to
  // "" falls back to the messages, and with no messages the title is "Untitled".
  const Case cases[] = {
      {"<b>Stored</b> title", asked, "Stored title"},
      {"", asked, "the real question"},
      {"  <system-reminder>x</system-reminder> ", asked, "the real question"},
      {"", {}, "Untitled"},
  };
  for (const auto& c : cases) EXPECT_EQ(session_title(c.stored, c.messages), c.title) << c.stored;
}

TEST(IsInjectedUserContent, Table) {
  struct Case {
    std::string text;
    bool injected;
  };
  // "<contextual>" lacks the space the "<context " prefix has. A prefix must start the trimmed
  // text, so one inside a sentence, or in another case, does not count.
  const Case cases[] = {
      {"\n<environment_context>cwd</environment_context>", true},
      {"<system-reminder>x", true},
      {"<context ref=1>", true},
      {"<contextual>", false},
      {"Caveat: The messages below were generated", true},
      {"# Files pasted by the user\n", true},
      {"see /home/u/.codex/plugins/x for details", true},
      {"see C:\\u\\.codex\\plugins\\x", true},
      {"load /x/plugins/cache/y/SKILL.md now", true},
      {"load /x/plugins/cache/y/README.md", false},
      {"SKILL.md", false},
      {"<System-reminder>", false},
      {"please fix <system-reminder>", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_injected_user_content(c.text), c.injected) << c.text;
}

TEST(UnwrapFilePreamble, RecoversTheRequest) {
  EXPECT_EQ(unwrap_file_preamble("# Files pasted by the user\n## a.txt\n...\n## My request:\n  why?  "), "why?");
  // The Codex marker is found first, and everything after it, including the second marker, is the
  // request.
  EXPECT_EQ(unwrap_file_preamble("  # Files mentioned by the user\n## My request for Codex: do it\n## My request: no"),
            "do it\n## My request: no");
  // A preamble without a request marker gives an empty string, not none.
  EXPECT_EQ(unwrap_file_preamble("# Files pasted by the user\n## a.txt"), "");
  EXPECT_EQ(unwrap_file_preamble("a question"), std::nullopt);
}

TEST(ProjectNameOf, Table) {
  EXPECT_EQ(project_name_of("/home/dev/app"), "app");
  EXPECT_EQ(project_name_of("/home/dev/app/"), "app");
  EXPECT_EQ(project_name_of(""), "Unknown project");
  EXPECT_EQ(project_name_of("/"), "Unknown project");
  // A path ending in ".." has no final component to name.
  EXPECT_EQ(project_name_of("/home/.."), "Unknown project");
  // E9 alone is ill-formed UTF-8 and becomes the replacement character EF BF BD.
  EXPECT_EQ(project_name_of("/home/caf\xE9"), "caf\xEF\xBF\xBD");
}

}  // namespace
}  // namespace lirn
