// Command-line options for the programs of the installation.
//
// A FlagSet holds named options, each bound to a variable of the caller, and parses a command line
// the way every program here expects:
//   - an option name takes one or two leading dashes: -config, --config;
//   - its value follows "=" (-config=a.yaml) or comes as the next argument (-config a.yaml), even
//     when that argument starts with a dash; a boolean option takes no next argument and is set to
//     true unless a value follows "=" (-verbose=false);
//   - parsing stops at the first argument that is not an option ("-" alone is not one); "--" ends
//     the options and is dropped; what remains is in Args();
//   - -h, -help and --help (unless the program defines such options) print the usage to the output
//     (standard error) and give kHelp: the caller exits with status 0;
//   - an unknown option, a missing value or a value that does not parse prints the error and the
//     usage and gives kError: the caller exits with status 2.
//
// An option given twice takes the last value. Variables of options that are not given keep the
// default that the definition stored in them.
//
// A FlagSet is used by one thread; the bound variables must outlive Parse.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace acs::flags {

enum class ParseOutcome { kOk, kHelp, kError };

class FlagSet {
 public:
  explicit FlagSet(std::string program_name);

  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Define an option: stores `def` in *target now; Parse overwrites it when the option is given.
  // Defining a name twice keeps the later definition.
  void String(std::string name, std::string* target, std::string def, std::string help);
  void Int(std::string name, int64_t* target, int64_t def, std::string help);
  void Bool(std::string name, bool* target, bool def, std::string help);

  // Parses the arguments after the program name (argv[1..argc-1]).
  ParseOutcome Parse(int argc, const char* const* argv);
  // Parses a list that does not include the program name.
  ParseOutcome Parse(const std::vector<std::string>& args);

  // "Usage of <program>:" then every option in name order: "  -name type" and an indented help
  // line, followed by (default ...) when the default is not empty, zero or false.
  std::string Usage() const;

  // Arguments left after the options.
  const std::vector<std::string>& Args() const { return args_; }
  // The error of the last kError outcome ("flag provided but not defined: -x"), else empty.
  const std::string& error() const { return error_; }

  // Replaces where usage and errors are written (standard error by default); for tests.
  void SetOutput(std::function<void(std::string_view)> out);

 private:
  enum class Kind { kString, kInt, kBool };
  struct Option {
    std::string name;
    Kind kind;
    void* target;
    std::string def_text;  // the default as usage shows it; empty when zero
    std::string help;
  };

  void Define(std::string name, Kind kind, void* target, std::string def_text, std::string help);
  Option* Find(std::string_view name);
  bool SetValue(Option& opt, std::string_view value);
  ParseOutcome Fail(std::string message);
  void Print(std::string_view text) const;

  std::string program_;
  std::vector<Option> options_;
  std::vector<std::string> args_;
  std::string error_;
  std::function<void(std::string_view)> out_;
};

}  // namespace acs::flags
