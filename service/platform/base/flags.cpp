/*
 * Keeps string options in a deque and fills them from a command line, handing callers references
 * to the stored values so that a later parse shows through them. Options are defined first, since
 * parsing rejects a name it cannot look up. Each parse starts by resetting the given marks and the
 * leftover arguments. The usage text is built from the same stored options and also goes out with
 * a rejection or a help request.
 */
#include "platform/base/flags.h"

#include <algorithm>
#include <vector>

#include "platform/base/quote.h"

namespace tarvex::platform {

const std::string& FlagSet::String(std::string name, std::string defaultValue, std::string usage) {
  if (Flag* f = find(name)) {  // defined again: the later definition holds
    // Assigned in place, so a reference returned by the earlier definition still refers to this
    // value.
    f->value = defaultValue;
    f->defaultValue = std::move(defaultValue);
    f->usage = std::move(usage);
    return f->value;
  }
  // Copied before defaultValue is moved into the new entry, which needs both.
  std::string value = defaultValue;
  flags.push_back(
      Flag{std::move(name), std::move(value), std::move(defaultValue), std::move(usage)});
  return flags.back().value;
}

FlagSet::Flag* FlagSet::find(std::string_view name) {
  for (Flag& f : flags) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

bool FlagSet::Given(std::string_view name) const {
  for (const Flag& f : flags) {
    if (f.name == name) return f.given;
  }
  return false;
}

std::string FlagSet::Usage() const {
  std::vector<const Flag*> sorted;
  for (const Flag& f : flags) sorted.push_back(&f);
  // Sorts pointers, so the deque keeps definition order and the references handed out stay put.
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });

  std::string out = "Usage of " + program + ":\n";
  for (const Flag* f : sorted) {
    out.append("  -").append(f->name).append(" string\n    \t");
    // A usage text of several lines keeps its indentation on each of them.
    for (char c : f->usage) {
      out.push_back(c);
      if (c == '\n') out.append("    \t");
    }
    if (!f->defaultValue.empty())
      out.append(" (default ").append(Quote(f->defaultValue)).append(")");
    out.push_back('\n');
  }
  return out;
}

FlagSet::Outcome FlagSet::Parse(std::span<const std::string> args, std::ostream& err) {
  auto reject = [&](std::string_view message) {
    err << message << '\n' << Usage();
    return Outcome::Rejected;
  };

  for (Flag& f : flags) f.given = false;
  rest.clear();
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // An empty argument, a lone "-" and anything without a leading dash end the options.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options and is itself consumed
        ++i;
        break;
      }
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    // With two dashes removed, "---x" leaves "-x" and "--=x" leaves "=x"; neither starts with a
    // name.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return reject("bad flag syntax: " + arg);
    }
    ++i;

    bool hasValue = false;
    std::string_view value;
    // Only the first "=" splits: "-store=a=b" gives store the value "a=b".
    if (const size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }

    // Looked up before the help check, so a program may define its own h or help.
    Flag* f = find(name);
    if (f == nullptr) {
      if (name == "h" || name == "help") {
        err << Usage();
        return Outcome::Help;
      }
      return reject("flag provided but not defined: -" + std::string(name));
    }
    // A value may be the next argument whatever it looks like, "-x" included.
    if (!hasValue && i < args.size()) {
      value = args[i++];
      hasValue = true;
    }
    // Reached without a value only when the option was the last argument and had no "=".
    if (!hasValue) return reject("flag needs an argument: -" + std::string(name));
    f->value = value;
    f->given = true;
  }
  rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::Ok;
}

}  // namespace tarvex::platform
