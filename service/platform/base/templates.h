// TemplateSet: a named set of HTML views written in Mustache, and TemplateData, the values a
// view is rendered from. The service's pages are views of one set, compiled into the binary.
//
//   auto set = TemplateSet::Parse("admin", files);          // every file, checked once
//   TemplateData d;
//   d.Set("title", "PDR-1").Set("active", true);
//   set->Render("layout.html", "per_diem_rates_detail.html", d);
//
// Every value a view prints is HTML-escaped, in text and in attributes alike: the five
// characters & < > " ' become character references, and NUL and each byte that is not valid
// UTF-8 become U+FFFD. A view cannot print a value unescaped: a file that tries ({{{x}}},
// {{&x}}, or a change of delimiters that could hide one) is refused by `Parse`.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/base/errors.h"

namespace tarvex::platform {

// TemplateData
// A value for a view: a text, a flag, a list, or a record of named values (the default). A
// record's names shadow those of the records around it, as Mustache's sections nest; a name a
// record lacks is looked up in the enclosing ones, so give every record of a list all its names.
class TemplateData {
 public:
  TemplateData() = default;
  TemplateData(std::string text) : value(std::move(text)) {}
  TemplateData(std::string_view text) : value(std::string(text)) {}
  TemplateData(const char* text) : value(std::string(text)) {}
  TemplateData(bool flag) : value(flag) {}

  static TemplateData List() {
    TemplateData d;
    d.value = Items{};
    return d;
  }

  // Sets the record's value `name`. REQUIRES: a record.
  TemplateData& Set(std::string name, TemplateData v) {
    std::get<Record>(value).insert_or_assign(std::move(name), std::move(v));
    return *this;
  }
  // Appends to the list. REQUIRES: a list.
  TemplateData& Add(TemplateData v) {
    std::get<Items>(value).push_back(std::move(v));
    return *this;
  }

  using Record = std::map<std::string, TemplateData, std::less<>>;
  using Items = std::vector<TemplateData>;

  // Calls `f` with the record, text, flag or list this value holds.
  template <class F>
  decltype(auto) Visit(F&& f) const {
    return std::visit(std::forward<F>(f), value);
  }

 private:
  std::variant<Record, std::string, bool, Items> value;
};

// TemplateSet
// Immutable once made; any number of threads may render from one set at once.
class TemplateSet {
 public:
  struct File {
    std::string_view name;  // "per_diem_rates_list.html"
    std::string_view text;
  };

  // An empty set: it has no view, and every `Render` fails.
  explicit TemplateSet(std::string name);
  ~TemplateSet();
  TemplateSet(TemplateSet&&) noexcept;
  TemplateSet& operator=(TemplateSet&&) noexcept;

  // TemplateSet::Parse()
  // A set of `files`, each a view that others may include by its name ({{> name}}). Errors:
  // a file that is not valid Mustache, or that would print a value unescaped, named.
  static std::expected<TemplateSet, Error> Parse(std::string name, std::span<const File> files);

  const std::string& name() const { return setName; }
  bool Has(std::string_view view) const;

  // TemplateSet::Render()
  // The view `outer` rendered from `data`, with {{> page}} in it standing for the view `page`:
  // a layout around one page. Errors: a view that the set lacks.
  std::expected<std::string, Error> Render(std::string_view outer, std::string_view page,
                                           const TemplateData& data) const;

 private:
  struct Parsed;
  std::string setName;
  std::map<std::string, std::shared_ptr<const Parsed>, std::less<>> views;
};

// AppendEscapedHTML()
// `text` as it may stand in HTML text or in a quoted attribute value: what every view prints.
void AppendEscapedHTML(std::string& out, std::string_view text);

}  // namespace tarvex::platform
