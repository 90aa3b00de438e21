#include "common/flags/flags.h"

#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>

namespace acs::flags {
namespace {

// Strict decimal integer: optional sign, digits only, 64-bit range.
bool ParseDecimal(std::string_view s, int64_t* out) {
  if (s.empty()) return false;
  std::string_view digits = s;
  if (digits.front() == '+') {
    digits.remove_prefix(1);
    if (digits.empty() || digits.front() < '0' || digits.front() > '9') return false;
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) return false;
  *out = v;
  return true;
}

bool ParseBoolText(std::string_view s, bool* out) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
  for (auto t : kTrue) {
    if (s == t) return *out = true, true;
  }
  for (auto f : kFalse) {
    if (s == f) return *out = false, true;
  }
  return false;
}

// Double-quoted form of a default for the usage text, with \" and \\ escaped.
std::string QuoteDefault(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

void WriteStderr(std::string_view text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    done += static_cast<size_t>(n);
  }
}

}  // namespace

FlagSet::FlagSet(std::string program_name) : program_(std::move(program_name)) {}

void FlagSet::Define(std::string name, Kind kind, void* target, std::string def_text,
                     std::string help) {
  Option opt{std::move(name), kind, target, std::move(def_text), std::move(help)};
  if (Option* existing = Find(opt.name)) {
    *existing = std::move(opt);
    return;
  }
  options_.push_back(std::move(opt));
}

void FlagSet::String(std::string name, std::string* target, std::string def, std::string help) {
  *target = def;
  Define(std::move(name), Kind::kString, target, def.empty() ? "" : QuoteDefault(def),
         std::move(help));
}

void FlagSet::Int(std::string name, int64_t* target, int64_t def, std::string help) {
  *target = def;
  Define(std::move(name), Kind::kInt, target, def == 0 ? "" : std::to_string(def), std::move(help));
}

void FlagSet::Bool(std::string name, bool* target, bool def, std::string help) {
  *target = def;
  Define(std::move(name), Kind::kBool, target, def ? "true" : "", std::move(help));
}

FlagSet::Option* FlagSet::Find(std::string_view name) {
  for (auto& o : options_) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

bool FlagSet::SetValue(Option& opt, std::string_view value) {
  switch (opt.kind) {
    case Kind::kString: *static_cast<std::string*>(opt.target) = std::string(value); return true;
    case Kind::kInt: {
      int64_t v = 0;
      if (!ParseDecimal(value, &v)) return false;
      *static_cast<int64_t*>(opt.target) = v;
      return true;
    }
    case Kind::kBool: {
      bool v = false;
      if (!ParseBoolText(value, &v)) return false;
      *static_cast<bool*>(opt.target) = v;
      return true;
    }
  }
  return false;
}

void FlagSet::SetOutput(std::function<void(std::string_view)> out) { out_ = std::move(out); }

void FlagSet::Print(std::string_view text) const {
  if (out_) {
    out_(text);
  } else {
    WriteStderr(text);
  }
}

ParseOutcome FlagSet::Fail(std::string message) {
  error_ = std::move(message);
  Print(error_ + "\n" + Usage());
  return ParseOutcome::kError;
}

ParseOutcome FlagSet::Parse(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
  return Parse(args);
}

ParseOutcome FlagSet::Parse(const std::vector<std::string>& args) {
  error_.clear();
  args_.clear();
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-option (or "-" alone)
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name.front() == '-' || name.front() == '=') {
      return Fail("bad flag syntax: " + arg);
    }
    ++i;
    std::string_view value;
    bool has_value = false;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    Option* opt = Find(name);
    if (opt == nullptr) {
      if (name == "help" || name == "h") {
        Print(Usage());
        return ParseOutcome::kHelp;
      }
      return Fail("flag provided but not defined: -" + std::string(name));
    }
    if (opt->kind == Kind::kBool) {
      if (!has_value) value = "true";
      if (!SetValue(*opt, value)) {
        return Fail("invalid boolean value \"" + std::string(value) + "\" for -" + opt->name +
                    ": parse error");
      }
      continue;
    }
    if (!has_value) {
      if (i >= args.size()) return Fail("flag needs an argument: -" + std::string(name));
      value = args[i];
      ++i;
    }
    if (!SetValue(*opt, value)) {
      return Fail("invalid value \"" + std::string(value) + "\" for flag -" + opt->name +
                  ": parse error");
    }
  }
  args_.assign(args.begin() + static_cast<std::ptrdiff_t>(std::min(i, args.size())), args.end());
  return ParseOutcome::kOk;
}

std::string FlagSet::Usage() const {
  std::vector<const Option*> sorted;
  sorted.reserve(options_.size());
  for (const auto& o : options_) sorted.push_back(&o);
  std::sort(sorted.begin(), sorted.end(),
            [](const Option* a, const Option* b) { return a->name < b->name; });
  std::string out = "Usage of " + program_ + ":\n";
  for (const Option* o : sorted) {
    std::string line = "  -" + o->name;
    if (o->kind == Kind::kString) line += " string";
    if (o->kind == Kind::kInt) line += " int";
    // A short entry keeps its help on the same line, as in "  -v\thelp".
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : o->help) {
      line.push_back(c);
      if (c == '\n') line += "    \t";
    }
    if (!o->def_text.empty()) line += " (default " + o->def_text + ")";
    out += line + "\n";
  }
  return out;
}

}  // namespace acs::flags
