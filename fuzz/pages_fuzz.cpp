// The pages' handling of outside input: the Accept negotiation and the HTML escaping of what a
// user typed.
//
// Properties:
// - an Accept that also names application/json with full quality never asks for a page, and
//   one text read as one field or split over fields at its commas is judged alike;
// - a value printed by a view, in text and in an attribute, is valid UTF-8 with no NUL, no
//   < > " ' and no & that does not begin one of the references the escaping writes, and reads
//   back to the value with each invalid byte and NUL as U+FFFD and CR as itself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "httpapi/negotiate.h"
#include "platform/base/templates.h"
#include "platform/base/utf8.h"

namespace {

using tarvex::fuzz::Fail;
namespace pf = tarvex::platform;

constexpr const char* kTarget = "pages_fuzz";

void checkAccept(std::string_view accept) {
  const bool page = tarvex::httpapi::PrefersHTML(accept);
  // A quoted string may hold commas, or run to the end and swallow what follows.
  if (accept.find('"') != std::string_view::npos) return;
  if (tarvex::httpapi::PrefersHTML(std::string(accept) + ",application/json"))
    Fail(kTarget, "a page for an Accept that names application/json fully", accept);
  pf::http::Message m;
  std::string_view rest = accept;
  for (std::size_t comma = rest.find(','); comma != std::string_view::npos;
       comma = rest.find(',')) {
    m.header.Add("Accept", rest.substr(0, comma));
    rest.remove_prefix(comma + 1);
  }
  m.header.Add("Accept", rest);
  if (tarvex::httpapi::PrefersHTML(pf::http::Request(m, pf::Context())) != page)
    Fail(kTarget, "split over fields, the Accept is judged otherwise", accept);
}

// The value as a browser reads the escaped text back.
std::string unescape(std::string_view html, std::string_view input) {
  std::string out;
  for (std::size_t i = 0; i < html.size();) {
    if (html[i] != '&') {
      out.push_back(html[i++]);
      continue;
    }
    bool known = false;
    for (auto [ref, c] : {std::pair<std::string_view, char>{"&amp;", '&'},
                          {"&lt;", '<'},
                          {"&gt;", '>'},
                          {"&quot;", '"'},
                          {"&#39;", '\''},
                          {"&#13;", '\r'}}) {
      if (html.substr(i).starts_with(ref)) {
        out.push_back(c);
        i += ref.size();
        known = true;
        break;
      }
    }
    if (!known) Fail(kTarget, "an & that begins no reference of the escaping", input, html);
  }
  return out;
}

void checkEscaping(std::string_view value) {
  std::string html;
  pf::AppendEscapedHTML(html, value);
  if (!tarvex::fuzz::ValidUTF8(html)) Fail(kTarget, "escaped text is not UTF-8", value, html);
  if (html.find_first_of(std::string_view("<>\"'\0", 5)) != std::string::npos)
    Fail(kTarget, "escaped text holds a character it must not", value, html);
  std::string expected;
  for (std::size_t i = 0; i < value.size();) {
    const pf::UTF8Char u = pf::DecodeUTF8(value.substr(i));
    if (u.len == 0 || value[i] == '\0') {
      expected.append(pf::kReplacementUTF8);
      ++i;
    } else {
      expected.append(value.substr(i, u.len));
      i += u.len;
    }
  }
  if (unescape(html, value) != expected)
    Fail(kTarget, "escaped text reads back otherwise", value, html);
}

void checkRendering(std::string_view value) {
  static const pf::TemplateSet set = [] {
    const pf::TemplateSet::File files[] = {{"outer", "{{> page}}"},
                                           {"view", "<p title=\"{{v}}\">{{v}}</p>"}};
    return *pf::TemplateSet::Parse("fuzz", files);
  }();
  pf::TemplateData d;
  d.Set("v", value);
  auto html = set.Render("outer", "view", d);
  if (!html) Fail(kTarget, "a value made rendering fail", value, html.error().text());
  std::string escaped;
  pf::AppendEscapedHTML(escaped, value);
  if (*html != "<p title=\"" + escaped + "\">" + escaped + "</p>")
    Fail(kTarget, "a view printed a value otherwise than escaped", value, *html);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  checkAccept(input);
  checkEscaping(input);
  if (size <= 4096) checkRendering(input);
  return 0;
}
