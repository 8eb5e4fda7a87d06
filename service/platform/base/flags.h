// FlagSet: string options with defaults and usage texts, read from a command line.
//
//   FlagSet flags(argv[0]);
//   const std::string& listen = flags.String("listen", ":8080", "HTTP listen address");
//   switch (flags.Parse(args, std::cerr)) { ... }
//
// An option is -name value or -name=value, with one dash or two. Parsing stops at the first
// argument that is not an option (a lone "-" is not one) or after a lone "--". An option given
// twice takes its last value. The parser reports; the caller decides how to exit.
#pragma once

#include <deque>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvex::platform {

class FlagSet {
 public:
  enum class Outcome {
    Ok,        // every option read
    Help,      // -h or -help: the usage summary has been printed
    Rejected,  // the message and the usage summary have been printed
  };

  explicit FlagSet(std::string programName) : program(std::move(programName)) {}

  // Defines an option; the returned reference stays valid as long as the set.
  const std::string& String(std::string name, std::string defaultValue, std::string usage);

  // FlagSet::Parse()
  // Reads `args` (the arguments after the program's name). Messages: "flag provided but not
  // defined: -%s", "flag needs an argument: -%s", "bad flag syntax: %s", each on a line of its
  // own followed by the usage summary, written to `err`.
  Outcome Parse(std::span<const std::string> args, std::ostream& err);

  // The usage summary: "Usage of NAME:", then each option in name order on two lines.
  std::string Usage() const;

  // FlagSet::Given()
  // Whether the last `Parse` read the option `name` from the command line, with any value, the
  // empty one and the default included. False for an option that is not defined.
  bool Given(std::string_view name) const;

  // FlagSet::Args()
  // The arguments after the options (after a lone "--", which is not one of them), as the
  // last successful `Parse` left them.
  const std::vector<std::string>& Args() const { return rest; }

 private:
  struct Flag {
    std::string name, value, defaultValue, usage;
    bool given = false;
  };
  Flag* find(std::string_view name);

  std::string program;
  std::deque<Flag> flags;  // stable addresses for the references handed out
  std::vector<std::string> rest;
};

}  // namespace tarvex::platform
