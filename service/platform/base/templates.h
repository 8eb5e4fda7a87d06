// TemplateSet: a named set of HTML views. The service creates one empty set and carries it;
// no view is parsed into it and none is rendered.
#pragma once

#include <string>

namespace tarvex::platform {

struct TemplateSet {
  std::string name;
};

}  // namespace tarvex::platform
