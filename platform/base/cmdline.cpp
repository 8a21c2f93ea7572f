/*
 * Walks the arguments once and runs each matching row's apply as it is reached; the ready-made
 * rows write through the pointers they captured. What earlier arguments set therefore stays set
 * when a later one is refused. An error travels upwards as text: the number parsers word it, parse
 * puts the option's name in front and refuse the program's. usage reads the same table, so the
 * help follows the rows without a list of its own.
 */
#include "base/cmdline.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace vt::cmdline {

namespace {

// %g keeps six significant digits and drops trailing zeros: 0.5 and 2 give "0.5-2".
std::string range_text(double lo, double hi) {
  auto one = [](double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    return std::string(buf);
  };
  return one(lo) + "-" + one(hi);
}

Error expected(std::string_view text, const std::string& range) {
  return fail("expected a number " + range + ", got '" + std::string(text) + "'");
}

bool digit(char c) { return c >= '0' && c <= '9'; }

// The pointer leads into p.options, and the first of two rows with the same name wins.
const Option* find(const Program& p, std::string_view name) {
  for (const Option& o : p.options)
    if (o.name == name) return &o;
  return nullptr;
}

std::string first_word(const std::string& s) { return s.substr(0, s.find(' ')); }

// "--name VALUE" or "--name" as the synopsis and the help column show it.
std::string spelled(const Option& o) { return "--" + o.name + (o.value_name.empty() ? "" : " " + o.value_name); }

}  // namespace

Result<long long> parse_integer(std::string_view text, long long lo, long long hi) {
  const std::string range = std::to_string(lo) + "-" + std::to_string(hi);
  std::string_view digits = text;
  bool negative = false;
  // With lo at 0 or above, the minus stays in place and fails the digit test below.
  if (!digits.empty() && digits[0] == '-' && lo < 0) {
    negative = true;
    digits.remove_prefix(1);
  }
  // Eighteen digits stay below 10^18, which long long holds, so the loop cannot overflow. Leading
  // zeros count towards the limit.
  if (digits.empty() || digits.size() > 18) return expected(text, range);
  long long v = 0;
  for (char c : digits) {
    if (!digit(c)) return expected(text, range);
    v = v * 10 + (c - '0');
  }
  if (negative) v = -v;
  if (v < lo || v > hi) return expected(text, range);
  return v;
}

Result<double> parse_decimal(std::string_view text, double lo, double hi) {
  const std::string range = range_text(lo, hi);
  std::string_view s = text;
  // The sign is dropped only for this check of the shape; strtod below reads the whole text again.
  if (!s.empty() && s[0] == '-' && lo < 0) s.remove_prefix(1);
  size_t whole = 0, fraction = 0, i = 0;
  while (i < s.size() && digit(s[i])) ++i, ++whole;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && digit(s[i])) ++i, ++fraction;
  }
  // "1e3" stops at the e and "." has no digit at all, so both are refused, while ".5" passes with
  // one fraction digit.
  if (i != s.size() || whole + fraction == 0 || whole > 15) return expected(text, range);
  const double v = std::strtod(std::string(text).c_str(), nullptr);
  if (!std::isfinite(v) || v < lo || v > hi) return expected(text, range);
  return v;
}

Option flag(std::string name, std::string help, bool* set) {
  return Option{std::move(name), "", std::move(help), [set](const std::string&) -> Status {
                  *set = true;
                  return {};
                }};
}

Option text(std::string name, std::string value_name, std::string help, std::string* out) {
  return Option{std::move(name), std::move(value_name), std::move(help), [out](const std::string& v) -> Status {
                  if (v.empty()) return fail("expected a value, got ''");
                  *out = v;
                  return {};
                }};
}

Option integer(std::string name, std::string value_name, std::string help, int* out, int lo, int hi) {
  return Option{std::move(name), std::move(value_name), std::move(help), [out, lo, hi](const std::string& v) -> Status {
                  // The result lies within lo and hi, both of them int, so the narrowing cast
                  // below loses nothing.
                  auto n = parse_integer(v, lo, hi);
                  if (!n) return fail(n.error());
                  *out = static_cast<int>(*n);
                  return {};
                }};
}

Option decimal(std::string name, std::string value_name, std::string help, double* out, double lo, double hi) {
  return Option{std::move(name), std::move(value_name), std::move(help), [out, lo, hi](const std::string& v) -> Status {
                  auto n = parse_decimal(v, lo, hi);
                  if (!n) return fail(n.error());
                  *out = *n;
                  return {};
                }};
}

int refuse(const Program& program, const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", program.name.c_str(), message.c_str());
  return 2;
}

Outcome parse(const Program& program, int argc, char** argv, int first) {
  bool options_end = false;
  for (int i = first; i < argc; ++i) {
    const std::string arg = argv[i];
    if (options_end || arg.empty() || arg[0] != '-' || arg == "-") {
      if (!program.operand) return {false, refuse(program, "unexpected argument '" + arg + "' (see --help)")};
      if (Status s = program.operand(arg); !s) return {false, refuse(program, s.error())};
      continue;
    }
    if (arg == "--") {
      options_end = true;
      continue;
    }
    // Acts only when the loop gets here: an argument refused earlier wins, and rows already
    // applied stay applied.
    if (arg == "--help" || arg == "-h") {
      std::fputs(usage(program).c_str(), stdout);
      return {false, 0};
    }
    if (arg == "--version") {
      std::printf("%s %s\n", first_word(program.name).c_str(), program.version.c_str());
      return {false, 0};
    }
    // Only the first '=' splits: "--name=a=b" gives the value "a=b". Without one, substr takes the
    // whole argument.
    const size_t eq = arg.find('=');
    const std::string name = arg.substr(0, eq);
    const Option* o = arg.rfind("--", 0) == 0 ? find(program, std::string_view(name).substr(2)) : nullptr;
    if (!o) return {false, refuse(program, "unknown option '" + name + "' (see --help)")};
    std::string value;
    if (o->value_name.empty()) {
      if (eq != std::string::npos) return {false, refuse(program, name + ": takes no value (see --help)")};
    } else if (eq != std::string::npos) {
      value = arg.substr(eq + 1);
    } else if (i + 1 < argc) {
      // The next argument is taken whatever it looks like, so a value such as "-5" is passed on
      // and not read as an option.
      value = argv[++i];
    } else {
      return {false, refuse(program, name + ": missing value (see --help)")};
    }
    if (Status s = o->apply(value); !s) return {false, refuse(program, name + ": " + s.error())};
  }
  return {true, 0};
}

std::string usage(const Program& program) {
  const std::string lead = "usage: " + program.name + " ";
  const std::string indent(lead.size(), ' ');
  constexpr size_t kWidth = 110;
  std::vector<std::string> words;
  for (const Option& o : program.options) {
    std::string w = "[";
    w.append(spelled(o)).push_back(']');
    words.push_back(std::move(w));
  }
  words.push_back("[--help]");
  words.push_back("[--version]");
  if (!program.operands.empty()) words.push_back(program.operands);
  std::string out = lead, line;
  for (const std::string& w : words) {
    // The 1 is the space before the word. A word too long for the width still goes onto an empty
    // line, as no break could make it fit.
    if (!line.empty() && lead.size() + line.size() + 1 + w.size() > kWidth) {
      out += line + "\n" + indent;
      line.clear();
    }
    line += (line.empty() ? "" : " ") + w;
  }
  out += line + "\n";
  if (!program.description.empty()) out += program.description + (program.description.back() == '\n' ? "" : "\n");
  out += "\n";
  constexpr size_t kColumn = 23;
  for (const Option& o : program.options) {
    std::string head = "  " + spelled(o);
    // A head of up to 21 characters is padded to column 23: "  --address N" has 13 and gets 10
    // spaces. A longer one gets two spaces and pushes its first help line to the right.
    head += head.size() + 1 < kColumn ? std::string(kColumn - head.size(), ' ') : "  ";
    size_t start = 0;
    bool first_line = true;
    // With <= an option whose help is empty still prints its one line.
    while (start <= o.help.size()) {
      const size_t nl = o.help.find('\n', start);
      const std::string part = o.help.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
      out += (first_line ? head : std::string(kColumn, ' ')) + part + "\n";
      first_line = false;
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
  }
  out += "  --help, --version\n";
  if (!program.footer.empty()) out += "\n" + program.footer + (program.footer.back() == '\n' ? "" : "\n");
  return out;
}

}  // namespace vt::cmdline
