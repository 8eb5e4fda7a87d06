/*
 * Checks FlagSet through its public calls: the exact usage text, parse outcomes with the values
 * and messages they produce, the leftover arguments, and whether an option was named. The fixture
 * supplies two options and keeps the references returned when they were defined, so its tests can
 * read parsed values through them. Tables that check values or given marks build a new set for
 * each case, because a parse writes into the set it is called on.
 */
#include "platform/base/flags.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace tarvex::platform {
namespace {

using Outcome = FlagSet::Outcome;

constexpr std::string_view kUsage =
    "Usage of ./tarvex:\n"
    "  -listen string\n"
    "    \tHTTP listen address (default \":8080\")\n"
    "  -store string\n"
    "    \tstorage backend: memory | postgres (default \"memory\")\n";

// tarvex's two options, defined in the opposite of name order.
class FlagSetTest : public testing::Test {
 protected:
  // Declared before the two references: members are initialised in declaration order, and both
  // initialisers call String on this set.
  FlagSet flags{"./tarvex"};
  const std::string& store = flags.String("store", "memory", "storage backend: memory | postgres");
  const std::string& listen = flags.String("listen", ":8080", "HTTP listen address");
};

TEST_F(FlagSetTest, UsageByteForByte) { EXPECT_EQ(kUsage, flags.Usage()); }

// Each case pins the outcome, both option values and everything written to err; the Ok cases must
// write nothing.
TEST_F(FlagSetTest, Parses) {
  struct Case {
    std::vector<std::string> args;
    Outcome outcome;
    std::string listen, store, err;
  };
  // Ends each rejection's expected text, since Parse writes the message line and then the usage
  // summary.
  const std::string u(kUsage);
  const Case cases[] = {
      {{}, Outcome::Ok, ":8080", "memory", ""},
      {{"-listen", ":9090"}, Outcome::Ok, ":9090", "memory", ""},
      {{"--listen", ":9090"}, Outcome::Ok, ":9090", "memory", ""},
      {{"-listen=:9090", "--store=postgres"}, Outcome::Ok, ":9090", "postgres", ""},
      {{"-store", "a", "-store", "b"}, Outcome::Ok, ":8080", "b", ""},
      {{"-listen", "-x"}, Outcome::Ok, "-x", "memory", ""},
      {{"-listen", "--"}, Outcome::Ok, "--", "memory", ""},
      {{"-listen="}, Outcome::Ok, "", "memory", ""},
      {{"-listen", ""}, Outcome::Ok, "", "memory", ""},
      {{"-store=a=b"}, Outcome::Ok, ":8080", "a=b", ""},
      // Parsing stops at the first non-option; what follows is not read.
      {{"word", "-store", "x"}, Outcome::Ok, ":8080", "memory", ""},
      {{"-store", "x", "word", "-listen", "y"}, Outcome::Ok, ":8080", "x", ""},
      {{"-", "-store", "x"}, Outcome::Ok, ":8080", "memory", ""},
      {{"", "-store", "x"}, Outcome::Ok, ":8080", "memory", ""},
      {{"--", "-store", "x"}, Outcome::Ok, ":8080", "memory", ""},
      {{"-store", "x", "--", "-nope"}, Outcome::Ok, ":8080", "x", ""},
      // Rejections name the problem, then the usage summary.
      {{"-nope"},
       Outcome::Rejected,
       ":8080",
       "memory",
       "flag provided but not defined: -nope\n" + u},
      {{"--nope=1"},
       Outcome::Rejected,
       ":8080",
       "memory",
       "flag provided but not defined: -nope\n" + u},
      {{"-Store", "x"},
       Outcome::Rejected,
       ":8080",
       "memory",
       "flag provided but not defined: -Store\n" + u},
      {{"-store"}, Outcome::Rejected, ":8080", "memory", "flag needs an argument: -store\n" + u},
      {{"---x"}, Outcome::Rejected, ":8080", "memory", "bad flag syntax: ---x\n" + u},
      {{"-=x"}, Outcome::Rejected, ":8080", "memory", "bad flag syntax: -=x\n" + u},
      {{"--=x"}, Outcome::Rejected, ":8080", "memory", "bad flag syntax: --=x\n" + u},
      {{"-nope", "-h"},
       Outcome::Rejected,
       ":8080",
       "memory",
       "flag provided but not defined: -nope\n" + u},
      // Help prints the usage summary alone.
      {{"-h"}, Outcome::Help, ":8080", "memory", u},
      {{"-help"}, Outcome::Help, ":8080", "memory", u},
      {{"--help"}, Outcome::Help, ":8080", "memory", u},
      {{"-h=1"}, Outcome::Help, ":8080", "memory", u},
      {{"-h", "-nope"}, Outcome::Help, ":8080", "memory", u},
  };
  for (const Case& c : cases) {
    std::string trace;
    // The brackets make empty arguments visible in a failure trace.
    for (const auto& a : c.args) trace += "[" + a + "]";
    SCOPED_TRACE(trace);
    // With a shared set, the "b" stored by the repeated -store case would still be there when the
    // next case expects "memory".
    FlagSet f("./tarvex");
    const std::string& st = f.String("store", "memory", "storage backend: memory | postgres");
    const std::string& li = f.String("listen", ":8080", "HTTP listen address");
    std::ostringstream err;
    EXPECT_EQ(c.outcome, f.Parse(c.args, err));
    // Both references were bound before Parse ran, so these checks also show that parsing writes
    // into the referenced strings.
    EXPECT_EQ(c.listen, li);
    EXPECT_EQ(c.store, st);
    EXPECT_EQ(c.err, err.str());
  }
}

// One set serves all cases here, which works because Parse clears the leftover arguments first and
// the test does not look at option values.
TEST_F(FlagSetTest, ArgsAreWhatFollowsTheOptions) {
  const struct {
    std::vector<std::string> args, rest;
  } cases[] = {
      {{}, {}},
      {{"-listen", ":1"}, {}},
      {{"listen", "127.0.0.1:9000"}, {"listen", "127.0.0.1:9000"}},
      {{"-store", "x", "word", "-listen", "y"}, {"word", "-listen", "y"}},
      {{"-", "x"}, {"-", "x"}},
      {{"", "x"}, {"", "x"}},
      {{"--", "-store", "x"}, {"-store", "x"}},
      {{"-store", "x", "--"}, {}},
      {{"-listen", "--"}, {}},  // a value, not the end of the options
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::ostringstream err;
    // Parse fills the leftover arguments only on the way to Ok, so comparing them after another
    // outcome would say little.
    ASSERT_EQ(Outcome::Ok, flags.Parse(c.args, err));
    EXPECT_EQ(c.rest, flags.Args());
  }
}

TEST_F(FlagSetTest, ReferencesStayValid) {
  // Defining more options must not move the ones handed out before.
  for (int i = 0; i < 100; ++i) (void)flags.String("opt" + std::to_string(i), "", "");
  std::ostringstream err;
  const std::vector<std::string> args = {"-store", "postgres", "-listen", ":1"};
  ASSERT_EQ(Outcome::Ok, flags.Parse(args, err));
  // Read through references bound before the hundred additions; a container that moved its
  // elements would have left them dangling.
  EXPECT_EQ("postgres", store);
  EXPECT_EQ(":1", listen);
}

// An option counts as given when the command line names it, whatever its value; the value
// alone cannot tell, since it may equal the default.
TEST(FlagSet, GivenTellsWhatTheCommandLineNamed) {
  struct Case {
    std::vector<std::string> args;
    bool postgres, store;
  };
  const Case cases[] = {
      {{}, false, false},
      {{"-postgres", ""}, true, false},
      {{"-postgres="}, true, false},
      {{"--postgres", "host=/tmp"}, true, false},
      {{"-store", "memory"}, false, true},
      {{"word", "-postgres", "x"}, false, false},
      {{"--", "-postgres", "x"}, false, false},
      {{"-store", "memory", "-postgres"}, false, true},  // rejected: no value
  };
  for (const Case& c : cases) {
    std::string trace;
    for (const auto& a : c.args) trace += "[" + a + "]";
    SCOPED_TRACE(trace);
    FlagSet f("prog");
    (void)f.String("postgres", "", "connection");
    (void)f.String("store", "memory", "backend");
    // The outcome is ignored because the last case is rejected: store was already marked as given
    // when postgres turned out to have no value.
    std::ostringstream err;
    (void)f.Parse(c.args, err);
    EXPECT_EQ(c.postgres, f.Given("postgres"));
    EXPECT_EQ(c.store, f.Given("store"));
    EXPECT_FALSE(f.Given("undefined"));
  }

  // A second parse forgets what the first one read.
  FlagSet f("prog");
  (void)f.String("postgres", "", "connection");
  std::ostringstream err;
  // The second line is empty on purpose: the marks are cleared before the argument loop, so this
  // happens even when the loop never runs.
  const std::vector<std::string> first = {"-postgres", "x"}, second = {};
  ASSERT_EQ(Outcome::Ok, f.Parse(first, err));
  EXPECT_TRUE(f.Given("postgres"));
  ASSERT_EQ(Outcome::Ok, f.Parse(second, err));
  EXPECT_FALSE(f.Given("postgres"));
}

// Parse looks a name up before it treats h or help as a request for usage. Defining h therefore
// takes over that spelling alone, and -help still returns Help.
TEST(FlagSet, OwnHelpOptionIsAnOrdinaryOption) {
  FlagSet flags("prog");
  const std::string& h = flags.String("h", "", "host");
  std::ostringstream err;
  const std::vector<std::string> args = {"-h", "example"};
  EXPECT_EQ(Outcome::Ok, flags.Parse(args, err));
  EXPECT_EQ("example", h);
  // An empty err shows that the usage summary was not printed.
  EXPECT_EQ("", err.str());

  const std::vector<std::string> help = {"-help"};
  EXPECT_EQ(Outcome::Help, flags.Parse(help, err));
}

// Option b is defined first but printed second. The line break inside a's usage text is followed
// by the same indentation, and a shows no default because its default is empty. The quotes and
// line break in b's default come out escaped, which keeps it on one line.
TEST(FlagSet, UsageOfEmptyDefaultsAndSeveralLines) {
  FlagSet flags("prog");
  (void)flags.String("b", "say \"hi\"\n", "one");
  (void)flags.String("a", "", "first\nsecond");
  EXPECT_EQ(
      "Usage of prog:\n"
      "  -a string\n"
      "    \tfirst\n"
      "    \tsecond\n"
      "  -b string\n"
      "    \tone (default \"say \\\"hi\\\"\\n\")\n",
      flags.Usage());
}

}  // namespace
}  // namespace tarvex::platform
