/*
 * Checks how a set of views is parsed, how values are escaped and how a page is rendered inside an
 * outer view. The tests build their sets from literals, so none depends on another or on the
 * service's real pages. Tests that need a valid set go through `parse`, while the refusal test
 * calls `TemplateSet::Parse` itself to read the error. Output is compared as whole strings, so a
 * change in whitespace fails too.
 */
#include "platform/base/templates.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace tarvex::platform {
namespace {

using namespace std::string_literals;

TemplateSet parse(std::vector<TemplateSet::File> files) {
  auto set = TemplateSet::Parse("test", files);
  // EXPECT rather than ASSERT, since ASSERT returns void and this function returns a set. The
  // error is read only when the check fails. The empty set returned then makes later renders fail
  // instead of reading a value that is not there.
  EXPECT_TRUE(set.has_value()) << set.error().text();
  return set ? *std::move(set) : TemplateSet("test");
}

// What a user may type reaches a page as text, in an element and in a quoted attribute alike.
TEST(TemplateSet, EscapesEveryValueInTextAndAttributes) {
  const TemplateSet set = parse({
      {"outer.html", "{{> page}}"},
      {"p.html", "<p title=\"{{v}}\">{{v}}</p><input value='{{v}}'>"},
  });
  struct Case {
    std::string value;
    // The literals hold raw UTF-8 bytes. One is split before its "b" because a hex escape takes
    // every hex digit that follows, so "\xBDb" would be a single escape.
    std::string escaped;
  } cases[] = {
      {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"say \"hi\" & 'bye'", "say &quot;hi&quot; &amp; &#39;bye&#39;"},
      {"&amp;", "&amp;amp;"},
      {"a\0b"s,
       "a\xEF\xBF\xBD"
       "b"},                                     // NUL
      {"\xFF\xFE", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // bytes that are never UTF-8
      {"caf\xC3", "caf\xEF\xBF\xBD"},            // a sequence cut short
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},  // é € 😀
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // an encoded surrogate
      {"line\r\nnext", "line&#13;\nnext"},
      {"{{v}}", "{{v}}"},  // a value is never read as a template
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.value));
    TemplateData d;
    // Passed as a std::string, which carries its length, so the value with a NUL in the middle
    // arrives whole.
    d.Set("v", c.value);
    auto html = set.Render("outer.html", "p.html", d);
    ASSERT_TRUE(html.has_value()) << html.error().text();
    EXPECT_EQ(
        "<p title=\"" + c.escaped + "\">" + c.escaped + "</p><input value='" + c.escaped + "'>",
        *html);
  }
}

TEST(TemplateSet, RendersThePageInsideTheOuterView) {
  const TemplateSet set = parse({
      {"layout.html", "<title>{{title}}</title><main>{{> page}}</main><style>{{> s.css}}</style>"},
      {"list.html",
       "{{#rows}}<li>{{name}}{{#open}} (open){{/open}}</li>{{/rows}}"
       "{{^rows}}none{{/rows}}"},
      {"s.css", "a{color:#000}\nb{x:'y'}\n"},
  });
  TemplateData rows = TemplateData::List();
  // Both rows set `open`, since a name missing from a row would be looked up in the record around
  // it.
  rows.Add(TemplateData().Set("name", "A&B").Set("open", true));
  rows.Add(TemplateData().Set("name", "C").Set("open", false));
  TemplateData d;
  d.Set("title", "T<").Set("rows", std::move(rows));
  EXPECT_EQ(
      "<title>T&lt;</title><main><li>A&amp;B (open)</li><li>C</li></main>"
      "<style>a{color:#000}\nb{x:'y'}\n</style>",
      set.Render("layout.html", "list.html", d).value_or("failed"));

  // An empty list skips the {{#rows}} section and prints the {{^rows}} one.
  TemplateData empty;
  empty.Set("title", "").Set("rows", TemplateData::List());
  EXPECT_EQ("<title></title><main>none</main><style>a{color:#000}\nb{x:'y'}\n</style>",
            set.Render("layout.html", "list.html", empty).value_or("failed"));
}

TEST(TemplateSet, RefusesViewsThatWouldPrintUnescaped) {
  // The last text is refused for changing the delimiters, though its <%v%> is a plain value tag.
  for (std::string_view text : {"{{{v}}}", "{{&v}}", "{{ & v}}", "{{=<% %>=}}<%v%>"}) {
    SCOPED_TRACE(text);
    const TemplateSet::File files[] = {{"bad.html", text}};
    auto set = TemplateSet::Parse("test", files);
    ASSERT_FALSE(set.has_value());
    EXPECT_EQ("template bad.html: prints a value unescaped or changes the delimiters",
              set.error().text());
  }
  // Only the file name prefix is compared, which leaves the wording of the syntax error open.
  const TemplateSet::File broken[] = {{"open.html", "{{#a}}never closed"}};
  auto set = TemplateSet::Parse("test", broken);
  ASSERT_FALSE(set.has_value());
  EXPECT_TRUE(set.error().text().starts_with("template open.html: ")) << set.error().text();
}

TEST(TemplateSet, MissingViewsAreErrors) {
  const TemplateSet empty("admin");
  EXPECT_EQ("admin", empty.name());
  EXPECT_FALSE(empty.Has("layout.html"));
  auto none = empty.Render("layout.html", "page.html", TemplateData());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ("template set admin has no view layout.html", none.error().text());

  // With the outer view present, the error must now name the page instead.
  const TemplateSet set = parse({{"layout.html", "{{> page}}"}});
  EXPECT_TRUE(set.Has("layout.html"));
  auto missing = set.Render("layout.html", "page.html", TemplateData());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ("template set test has no view page.html", missing.error().text());
}

}  // namespace
}  // namespace tarvex::platform
