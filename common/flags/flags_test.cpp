/*
 * Runs FlagSet over a table of command lines and compares the outcome, the bound variables, the
 * leftover arguments, the error text and the printed output. Each table row gets its own set of
 * options, whose output is captured in a string, so printed text can be compared exactly. Usage
 * text, the argc/argv form and a program-defined help option are tested apart from the table.
 */
#include "common/flags/flags.h"

#include <gtest/gtest.h>

namespace acs::flags {
namespace {

// The option set holds pointers to the members and the output callback captures `this`, so a
// Fixture has to stay where it was built. FlagSet's deleted copy operations enforce that: a
// Fixture can be neither copied nor moved.
struct Fixture {
  std::string config, addr;
  int64_t count = 0;
  bool verbose = false;
  std::string printed;
  // Declared last, so it is built after the variables its options point to and destroyed before
  // them.
  FlagSet fs{"tolm-server"};

  Fixture() {
    fs.SetOutput([this](std::string_view s) { printed.append(s); });
    // Defining the option stores its default in `config` at once. A row that never gives -config
    // therefore still expects "quorvalen_acs.yaml".
    fs.String("config", &config, "quorvalen_acs.yaml",
              "path to quorvalen_acs.yaml (default: ./quorvalen_acs.yaml)");
    fs.String("addr", &addr, "", "listen address (if not provided, uses SVC_BACK.combined.addr)");
    // The default 3 replaces the 0 from the member initializer; being non-zero, it also appears in
    // the usage text.
    fs.Int("count", &count, 3, "how many");
    fs.Bool("v", &verbose, false, "verbose");
  }
};

// Rows fill these fields by position, so a new field belongs at the end or every row must change.
// `config`, `addr`, `count`, `verbose` and `rest` are compared only for kOk rows; in kHelp and
// kError rows they are placeholders.
struct Case {
  const char* name;
  std::vector<std::string> args;
  ParseOutcome outcome;
  std::string config;
  std::string addr;
  int64_t count;
  bool verbose;
  std::vector<std::string> rest;
  // The message without the newline that follows it in the printed output; empty for kOk and
  // kHelp.
  std::string error;
};

TEST(FlagSetTest, ParsesCommandLines) {
  const std::vector<Case> cases = {
      {"defaults", {}, ParseOutcome::kOk, "quorvalen_acs.yaml", "", 3, false, {}, ""},
      {"one dash, next argument",
       {"-config", "a.yaml"},
       ParseOutcome::kOk,
       "a.yaml",
       "",
       3,
       false,
       {},
       ""},
      {"two dashes, equals",
       {"--config=b.yaml"},
       ParseOutcome::kOk,
       "b.yaml",
       "",
       3,
       false,
       {},
       ""},
      {"empty value after equals",
       {"-addr="},
       ParseOutcome::kOk,
       "quorvalen_acs.yaml",
       "",
       3,
       false,
       {},
       ""},
      {"value starting with a dash",
       {"-addr", "-x"},
       ParseOutcome::kOk,
       "quorvalen_acs.yaml",
       "-x",
       3,
       false,
       {},
       ""},
      {"last one wins",
       {"-addr", ":1", "--addr", ":2"},
       ParseOutcome::kOk,
       "quorvalen_acs.yaml",
       ":2",
       3,
       false,
       {},
       ""},
      {"int with sign",
       {"-count=+7"},
       ParseOutcome::kOk,
       "quorvalen_acs.yaml",
       "",
       7,
       false,
       {},
       ""},
      {"negative int",
       {"-count", "-2"},
       ParseOutcome::kOk,
       "quorvalen_acs.yaml",
       "",
       -2,
       false,
       {},
       ""},
      {"bool alone", {"-v", "x"}, ParseOutcome::kOk, "quorvalen_acs.yaml", "", 3, true, {"x"}, ""},
      {"bool with value",
       {"-v=false"},
       ParseOutcome::kOk,
       "quorvalen_acs.yaml",
       "",
       3,
       false,
       {},
       ""},
      {"stops at first non-option",
       {"-addr", ":9", "run", "-config", "c"},
       ParseOutcome::kOk,
       "quorvalen_acs.yaml",
       ":9",
       3,
       false,
       {"run", "-config", "c"},
       ""},
      {"double dash ends options",
       {"--", "-config", "c"},
       ParseOutcome::kOk,
       "quorvalen_acs.yaml",
       "",
       3,
       false,
       {"-config", "c"},
       ""},
      {"single dash is an argument",
       {"-", "-v"},
       ParseOutcome::kOk,
       "quorvalen_acs.yaml",
       "",
       3,
       false,
       {"-", "-v"},
       ""},
      {"unknown option",
       {"-nope"},
       ParseOutcome::kError,
       "quorvalen_acs.yaml",
       "",
       3,
       false,
       {},
       "flag provided but not defined: -nope"},
      {"unknown with two dashes",
       {"--nope=1"},
       ParseOutcome::kError,
       "quorvalen_acs.yaml",
       "",
       3,
       false,
       {},
       "flag provided but not defined: -nope"},
      {"missing value",
       {"-config"},
       ParseOutcome::kError,
       "quorvalen_acs.yaml",
       "",
       3,
       false,
       {},
       "flag needs an argument: -config"},
      {"bad int",
       {"-count", "1.5"},
       ParseOutcome::kError,
       "quorvalen_acs.yaml",
       "",
       3,
       false,
       {},
       "invalid value \"1.5\" for flag -count: parse error"},
      {"bad bool",
       {"-v=maybe"},
       ParseOutcome::kError,
       "quorvalen_acs.yaml",
       "",
       3,
       false,
       {},
       "invalid boolean value \"maybe\" for -v: parse error"},
      {"three dashes",
       {"---config"},
       ParseOutcome::kError,
       "quorvalen_acs.yaml",
       "",
       3,
       false,
       {},
       "bad flag syntax: ---config"},
      {"help short", {"-h"}, ParseOutcome::kHelp, "quorvalen_acs.yaml", "", 3, false, {}, ""},
      {"help long", {"-help"}, ParseOutcome::kHelp, "quorvalen_acs.yaml", "", 3, false, {}, ""},
      {"help two dashes",
       {"--help"},
       ParseOutcome::kHelp,
       "quorvalen_acs.yaml",
       "",
       3,
       false,
       {},
       ""},
  };
  for (const auto& c : cases) {
    // The checks below are shared by all rows, so the row's name has to be added to a failure
    // message to tell which one failed.
    SCOPED_TRACE(c.name);
    // Parse writes only the options it is given, so with a shared Fixture the 7 from "-count=+7"
    // would still be there in a later row that expects 3.
    Fixture f;
    EXPECT_EQ(f.fs.Parse(c.args), c.outcome);
    if (c.outcome == ParseOutcome::kOk) {
      EXPECT_EQ(f.config, c.config);
      EXPECT_EQ(f.addr, c.addr);
      EXPECT_EQ(f.count, c.count);
      EXPECT_EQ(f.verbose, c.verbose);
      EXPECT_EQ(f.fs.Args(), c.rest);
      // A successful parse must print nothing.
      EXPECT_EQ(f.printed, "");
    }
    // Checked for every outcome, so a kHelp row also proves that asking for help leaves no error
    // behind.
    EXPECT_EQ(f.fs.error(), c.error);
    if (c.outcome == ParseOutcome::kHelp) {
      EXPECT_EQ(f.printed, f.fs.Usage());
    }
    if (c.outcome == ParseOutcome::kError) {
      // The error comes first on its own line, then the full usage, with nothing between or after.
      EXPECT_EQ(f.printed, c.error + "\n" + f.fs.Usage());
    }
  }
}

// The options were defined as config, addr, count, v but are expected as addr, config, count, v,
// which shows the sorting by name. A string default is quoted and an integer is bare, while the
// empty and false defaults are left out. The boolean shows no type, and its help stays on the same
// line after a tab.
TEST(FlagSetTest, UsageListsEveryOptionWithHelpAndDefault) {
  Fixture f;
  EXPECT_EQ(f.fs.Usage(),
            "Usage of tolm-server:\n"
            "  -addr string\n"
            "    \tlisten address (if not provided, uses SVC_BACK.combined.addr)\n"
            "  -config string\n"
            "    \tpath to quorvalen_acs.yaml (default: ./quorvalen_acs.yaml) (default "
            "\"quorvalen_acs.yaml\")\n"
            "  -count int\n"
            "    \thow many (default 3)\n"
            "  -v\tverbose\n");
}

TEST(FlagSetTest, ArgvFormSkipsProgramName) {
  Fixture f;
  // The array has no null pointer at its end, so Parse has to stop by the count, 4, which includes
  // the program name.
  const char* argv[] = {"tolm-server", "--config", "x.yaml", "tail"};
  EXPECT_EQ(f.fs.Parse(4, argv), ParseOutcome::kOk);
  EXPECT_EQ(f.config, "x.yaml");
  // "tail" is the first argument that is not an option, so it ends parsing and is kept.
  EXPECT_EQ(f.fs.Args(), std::vector<std::string>{"tail"});
}

TEST(FlagSetTest, DefinedHelpOptionIsAnOrdinaryOption) {
  FlagSet fs("p");
  bool help = false;
  // Discards the usage text that the -h parse below prints.
  fs.SetOutput([](std::string_view) {});
  fs.Bool("help", &help, false, "own help");
  EXPECT_EQ(fs.Parse({"-help"}), ParseOutcome::kOk);
  EXPECT_TRUE(help);
  // Defining "help" takes over that name alone; -h is still undefined here and keeps its built-in
  // meaning.
  EXPECT_EQ(fs.Parse({"-h"}), ParseOutcome::kHelp);
}

}  // namespace
}  // namespace acs::flags
