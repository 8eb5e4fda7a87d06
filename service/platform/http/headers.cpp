// Header fields: an ordered list of (name, value) pairs whose names compare without regard to
// ASCII case. Requests carry a handful of fields, so a linear scan beats any index.
#include <algorithm>

#include "platform/base/text.h"
#include "platform/http/request.h"

namespace tarvex::platform::http {

std::optional<std::string_view> Headers::Get(std::string_view name) const {
  for (const Field& f : fields)
    if (EqualFoldASCII(f.first, name)) return std::string_view(f.second);
  return std::nullopt;
}

void Headers::Set(std::string_view name, std::string_view value) {
  auto it = std::find_if(fields.begin(), fields.end(),
                         [&](const Field& f) { return EqualFoldASCII(f.first, name); });
  if (it == fields.end()) {
    fields.emplace_back(name, value);
    return;
  }
  it->second.assign(value);
  // Later values of the same name go; the first keeps its place in the order.
  fields.erase(std::remove_if(std::next(it), fields.end(),
                              [&](const Field& f) { return EqualFoldASCII(f.first, name); }),
               fields.end());
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields.emplace_back(name, value);
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields, [&](const Field& f) { return EqualFoldASCII(f.first, name); });
}

}  // namespace tarvex::platform::http
