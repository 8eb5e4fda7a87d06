#include "platform/base/templates.h"

#include <kainjow/mustache.hpp>

#include "platform/base/utf8.h"

namespace tarvex::platform {

namespace mustache = kainjow::mustache;

struct TemplateSet::Parsed {
  std::string source;
  mustache::mustache compiled;
};

namespace {

// Anything that would let a view print a value as it is: the unescaped forms {{{x}}} and
// {{&x}}, and a change of delimiters, after which they could be written otherwise.
Error unescapedTag(std::string_view name, std::string_view text) {
  for (std::size_t at = text.find("{{"); at != std::string_view::npos;
       at = text.find("{{", at + 2)) {
    std::size_t i = at + 2;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i < text.size() && (text[i] == '{' || text[i] == '&' || text[i] == '='))
      return Error::New("template " + std::string(name) +
                        ": prints a value unescaped or changes the delimiters");
  }
  return Error();
}

mustache::data toMustache(const TemplateData& d);

struct Converter {
  mustache::data operator()(const TemplateData::Record& r) const {
    mustache::data obj{mustache::data::type::object};
    for (const auto& [name, v] : r) obj[name] = toMustache(v);
    return obj;
  }
  mustache::data operator()(const std::string& text) const { return mustache::data{text}; }
  mustache::data operator()(bool flag) const { return mustache::data{flag}; }
  mustache::data operator()(const TemplateData::Items& l) const {
    mustache::list items;
    items.reserve(l.size());
    for (const TemplateData& v : l) items.push_back(toMustache(v));
    return mustache::data{items};
  }
};

mustache::data toMustache(const TemplateData& d) { return d.Visit(Converter{}); }

}  // namespace

void AppendEscapedHTML(std::string& out, std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    if (c >= 0x80) {
      const UTF8Char u = DecodeUTF8NonASCII(p + i, n - i);
      if (u.len == 0) {
        out.append(kReplacementUTF8);
        ++i;
      } else {
        out.append(text.substr(i, u.len));
        i += u.len;
      }
      continue;
    }
    switch (c) {
      case '&':
        out.append("&amp;");
        break;
      case '<':
        out.append("&lt;");
        break;
      case '>':
        out.append("&gt;");
        break;
      case '"':
        out.append("&quot;");
        break;
      case '\'':
        out.append("&#39;");
        break;
      // A browser reads NUL as U+FFFD anyway; writing it so shows what the page says.
      case '\0':
        out.append(kReplacementUTF8);
        break;
      // A carriage return in HTML is read as a line feed; as a reference it stays itself, so
      // a value kept in a form goes back exactly as it came.
      case '\r':
        out.append("&#13;");
        break;
      default:
        out.push_back(static_cast<char>(c));
    }
    ++i;
  }
}

TemplateSet::TemplateSet(std::string name) : setName(std::move(name)) {}
TemplateSet::~TemplateSet() = default;
TemplateSet::TemplateSet(TemplateSet&&) noexcept = default;
TemplateSet& TemplateSet::operator=(TemplateSet&&) noexcept = default;

std::expected<TemplateSet, Error> TemplateSet::Parse(std::string name,
                                                     std::span<const File> files) {
  TemplateSet set(std::move(name));
  for (const File& f : files) {
    if (Error err = unescapedTag(f.name, f.text); !err.ok()) return std::unexpected(err);
    auto parsed = std::make_shared<Parsed>(
        Parsed{std::string(f.text), mustache::mustache(std::string(f.text))});
    if (!parsed->compiled.is_valid())
      return std::unexpected(
          Error::New("template " + std::string(f.name) + ": " + parsed->compiled.error_message()));
    set.views.insert_or_assign(std::string(f.name), std::move(parsed));
  }
  return set;
}

bool TemplateSet::Has(std::string_view view) const { return views.contains(view); }

std::expected<std::string, Error> TemplateSet::Render(std::string_view outer, std::string_view page,
                                                      const TemplateData& data) const {
  const auto o = views.find(outer);
  const auto p = views.find(page);
  if (o == views.end() || p == views.end())
    return std::unexpected(Error::New("template set " + setName + " has no view " +
                                      std::string(o == views.end() ? outer : page)));

  mustache::data root = toMustache(data);
  // Every view can be included by its name; "page" stands for the one asked for.
  for (const auto& [name, view] : views) {
    std::shared_ptr<const Parsed> keep = view;
    root[name] = mustache::data{mustache::partial([keep] { return keep->source; })};
  }
  std::shared_ptr<const Parsed> keep = p->second;
  root["page"] = mustache::data{mustache::partial([keep] { return keep->source; })};

  // Rendering writes into the template's state only when it fails, but a copy for each
  // rendering keeps threads that render the same view apart whatever it does.
  mustache::mustache tmpl = o->second->compiled;
  tmpl.set_custom_escape([](const std::string& s) {
    std::string out;
    out.reserve(s.size() + s.size() / 8);
    AppendEscapedHTML(out, s);
    return out;
  });
  std::string out;
  tmpl.render(root, [&out](const std::string& s) { out.append(s); });
  if (!tmpl.is_valid())
    return std::unexpected(
        Error::New("template " + std::string(outer) + ": " + tmpl.error_message()));
  return out;
}

}  // namespace tarvex::platform
