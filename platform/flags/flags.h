// FlagSet: the program's command line. Flags are defined in the order the
// usage text lists them, each bound to a variable that receives its default
// at definition time and its parsed value during Parse.
//
// Accepted forms: "--name value" and "--name=value" for text and integer
// flags; a bare "--name" sets a boolean true and "--no-name" sets it false
// (a boolean never takes a value). The only short form is "-h" for --help. A
// flag given twice keeps its last value, except a repeatable one (Strings),
// which keeps every value. The program takes no positional
// arguments; "--" ends the flags, and any argument after it is reported as an
// unexpected argument.
//
// Arguments are processed left to right. The first action (--help, -h,
// --version, ...) that is reached runs and ends parsing; an error in an
// argument before it is reported instead.
//
// A FlagSet is set up and parsed by one thread at start-up.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"

namespace platform::flags {

// Checks a text flag's value; a failed Error makes the value a command-line
// error whose message is the validator's message.
using Validator = std::function<platform::Error(std::string_view value)>;

// An action flag's body; it writes to the stream the FlagSet writes to
// (standard error unless SetOutput changed it).
using Action = std::function<void(std::ostream& out)>;

// What the caller does after a successful Parse.
enum class Outcome {
  kRun,   // go on with the program
  kExit,  // an action (help, version) has printed its text: exit with status 0
};

// What the program knows beyond its flags (its environment, files, paths),
// shown after the flags by --help-long and as a section of the manual page.
// All text is plain: the FlagSet escapes it for each output.
struct HelpSection {
  std::string title;  // e.g. "Environment"; upper-cased as a manual-page heading
  std::string text;   // an optional paragraph before the entries
  std::vector<std::pair<std::string, std::string>> entries;  // a term and what it means
};

class FlagSet {
 public:
  // `program` is the name the usage line shows. The help action (--help, -h)
  // is defined here, so it comes first in the usage text. The hidden actions
  // --help-long (the usage followed by every HelpSection) and --help-man (a
  // roff manual page of the same content) exist too.
  explicit FlagSet(std::string program);
  ~FlagSet();
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Each definition stores `def` into `*target` at once. `target` must
  // outlive the FlagSet's Parse. A name defined twice makes Parse fail.
  void String(std::string name, std::string help, std::string def, std::string* target,
              Validator validator = nullptr);
  // A repeatable text flag: the values given, in order, replace `def` (one
  // value given means a list of one). `validator` sees each value.
  void Strings(std::string name, std::string help, std::vector<std::string> def,
               std::vector<std::string>* target, Validator validator = nullptr);
  void Bool(std::string name, std::string help, bool def, bool* target);
  void Int(std::string name, std::string help, int64_t def, int64_t* target);
  // A duration written like "10s", "250ms" or "5m" (see platform/base/duration.h).
  void Duration(std::string name, std::string help, std::chrono::milliseconds def,
                std::chrono::milliseconds* target);
  void AddAction(std::string name, std::string help, Action action);

  // Leaves an already defined flag out of the usage text; it still parses.
  void Hide(std::string_view name);

  // The manual page's NAME line (`summary`, one line) and DESCRIPTION
  // section (`description`; a blank line separates paragraphs).
  void SetAbout(std::string summary, std::string description);
  // A section shown after the flags, in the order added.
  void AddHelpSection(HelpSection section);

  // Where usage text and actions write; default std::cerr, except that the
  // manual page, a document meant to be redirected to a file, goes to
  // std::cout until SetOutput is called. Not owned.
  void SetOutput(std::ostream* out);

  // Parses the arguments after the program name. On failure the Error's
  // message is the bare reason, e.g. "unknown long flag '--foo'"; values
  // already parsed before the failing argument stay stored.
  platform::Result<Outcome> Parse(const std::vector<std::string>& args);

  // Parse for main(): on an error writes "<base name of argv[0]>: error:
  // <message>, try --help" to standard error and exits with status 1; after
  // an action exits with status 0; otherwise returns.
  void ParseOrExit(int argc, const char* const* argv);

  // The text --help prints.
  std::string Usage() const;
  // The text --help-long prints: Usage() and then every HelpSection.
  std::string LongUsage() const;
  // The roff manual page (section 1) --help-man prints, from the same flag
  // table as Usage(); `man -l` renders it without warnings.
  std::string ManPage() const;

 private:
  struct Flag;
  Flag* Find(std::string_view name);
  // One word of the command line and the flag it names: `value` when given
  // as --name=value, `negated` for --no-name of a boolean flag.
  struct Arg {
    Flag* flag = nullptr;
    std::string value;
    bool has_value = false;
    bool negated = false;
  };
  // REQUIRES: arg is at least two characters and starts with '-'.
  platform::Result<Arg> Resolve(const std::string& arg);
  // Sets a flag that takes a value (text, list, integer, duration) to
  // `value`, once its validator accepts it.
  static platform::Error Store(Flag& flag, const std::string& value);
  // "--name=<default>" (or "--[no-]name", "--name") and the help with any
  // boolean default appended, as the usage and the manual page show them.
  static std::string Synopsis(const Flag& flag);
  static std::string HelpWithDefault(const Flag& flag);
  void Define(std::unique_ptr<Flag> flag);

  std::string program_;
  std::vector<std::unique_ptr<Flag>> flags_;
  std::string definition_error_;
  std::string summary_;
  std::string description_;
  std::vector<HelpSection> sections_;
  std::ostream* out_;
  std::ostream* man_out_;
};

}  // namespace platform::flags
