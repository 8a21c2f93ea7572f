// One command-line layer for the player and its tools: a table of options, each one row with its
// value, its help and what it sets. Numbers are parsed strictly (decimal digits only, no trailing
// junk, no exponent) and range-checked in the row. Every refusal is one line "NAME: ..." on
// standard error with status 2; --help prints the usage generated from the table to standard
// output and --version prints "NAME VERSION", both with status 0.
//
// Accepted forms: "--name VALUE", "--name=VALUE", "--name" for flags, "--" ends the options;
// anything not starting with '-' is an operand. A program with subcommands parses each one with
// its own Program, starting after the subcommand's word.
//
// Value types and free functions: no shared state; a Program is used by one thread at a time.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vt::cmdline {

// Decimal integer in lo..hi: an optional '-' (only when lo < 0) and 1 to 18 digits, nothing else.
// Result: the number, or "expected a number LO-HI, got 'TEXT'".
Result<long long> parse_integer(std::string_view text, long long lo, long long hi);
// Decimal number in lo..hi: digits with an optional fraction ("2", "0.5", ".5"), an optional '-'
// when lo < 0; no exponent, no inf or nan. Result: the number, or the same kind of line.
Result<double> parse_decimal(std::string_view text, double lo, double hi);

// One row of the table.
struct Option {
  std::string name;        // without the dashes: "address"
  std::string value_name;  // "N", "FILE"; empty: a flag, which takes no value
  std::string help;        // one or more lines separated by '\n'
  // Takes the value ("" for a flag). A failure's line is printed after "NAME: --option: ".
  std::function<Status(const std::string& value)> apply;
};

// Rows for the common kinds of value. The pointers must outlive the parse.
Option flag(std::string name, std::string help, bool* set);
Option text(std::string name, std::string value_name, std::string help, std::string* out);  // non-empty
Option integer(std::string name, std::string value_name, std::string help, int* out, int lo, int hi);
Option decimal(std::string name, std::string value_name, std::string help, double* out, double lo, double hi);

struct Program {
  std::string name;         // "vistrane", "vistrane-media convert": starts every refusal line
  std::string version;      // printed by --version after the first word of `name`
  std::string operands;     // the synopsis of the operands ("DIR", "[name=value ...]"), may be ""
  std::string description;  // lines after the synopsis, may be ""
  std::string footer;       // lines after the options, may be ""
  std::vector<Option> options;
  // Takes one operand; null: operands are refused.
  std::function<Status(const std::string& operand)> operand;
};

struct Outcome {
  bool run = false;  // false: the program ends now with `status`
  int status = 0;    // 0 after --help and --version, 2 after a refusal
};

// Parses argv[first..argc) against the table, in order; a value's row acts as it is read, so
// actions that depend on several options belong after the parse. Prints help, version or the
// refusal line itself.
Outcome parse(const Program& program, int argc, char** argv, int first = 1);

// The usage text: the synopsis made from the rows, the description, each row's help, the footer.
std::string usage(const Program& program);

// Prints "NAME: message" on standard error. Result: 2, the status of a refused command line.
int refuse(const Program& program, const std::string& message);

}  // namespace vt::cmdline
