// How vorlu-diag and vorlu-diagd end and complain. Every option and command of the tools follows
// these rules, so a script can rely on them:
//
// - Every error is one line on standard error, "PROGRAM: what is wrong", in lower case without a
//   final period, naming the option, command or argument concerned and quoting the bad value.
//   The argument parser's own texts never reach the user: UsageProblem rewords them.
// - A usage error (an unknown command or option, a missing or malformed argument, a question
//   nobody could answer) exits kUsage (64). An option that reads a number says so in plain
//   words, with the range it takes (ParseSeconds, ParseInt32).
// - The exit codes are those of ExitCode (exitcodes.h); the man pages and the README list them.
#ifndef VORLU_TOOLS_COMMON_CLI_H
#define VORLU_TOOLS_COMMON_CLI_H

#include "exitcodes.h"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace toolsupport {


// Writes "PROGRAM: TEXT" as one line on standard error.
inline void Complain(const std::string& program, const std::string& text) {
  const std::string line = program + ": " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// The text of a parse error in the tools' words. `app` is the top-level parser.
inline std::string UsageProblem(const CLI::App& app, const CLI::ParseError& error) {
  const CLI::App* command = nullptr;
  for (const CLI::App* sub : app.get_subcommands({})) {
    if (sub->parsed()) command = sub;
  }
  const std::string where = command ? command->get_name() + ": " : "";
  const std::string what = error.what();
  auto lowered = [](std::string text) {
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
    return text;
  };
  auto unknown = [&](const std::string& token) {
    if (!token.empty() && token[0] == '-') return where + "unknown option \"" + token + "\"";
    if (!command && !app.get_subcommands({}).empty()) {
      std::string names;
      for (const CLI::App* sub : app.get_subcommands({})) {
        names += (names.empty() ? "" : ", ") + sub->get_name();
      }
      return "unknown command \"" + token + "\" (the commands are " + names + ")";
    }
    return where + "unexpected argument \"" + token + "\"";
  };
  if (error.get_name() == "RequiredError") {
    if (!command && what == "A subcommand is required") {
      const std::vector<std::string> rest = app.remaining();
      if (!rest.empty()) return unknown(rest.front());
      return "a command is required (see " + app.get_name() + " --help)";
    }
    const std::size_t is = what.find(" is required");
    if (is != std::string::npos) return where + what.substr(0, is) + " is missing";
  }
  if (error.get_name() == "ExtrasError" || what.rfind("The following argument", 0) == 0) {
    const std::size_t colon = what.find(": ");
    std::string token = colon == std::string::npos ? what : what.substr(colon + 2);
    token = token.substr(0, token.find(' '));
    return unknown(token);
  }
  if (error.get_name() == "ArgumentMismatch") {
    return where + what.substr(0, what.find(':')) + " needs a value";
  }
  return where + lowered(what);
}

// A number of seconds above 0 (at most a day's worth times 366), or none.
inline std::optional<double> ParseSeconds(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(text.c_str(), &end);
  if (errno != 0 || end != text.c_str() + text.size() || !std::isfinite(value) || value <= 0 ||
      value > 366.0 * 86400) {
    return std::nullopt;
  }
  return value;
}

// A whole number that fits 32 bits, or none.
inline std::optional<std::int32_t> ParseInt32(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || end != text.c_str() + text.size() || value < INT32_MIN || value > INT32_MAX) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(value);
}

}  // namespace toolsupport

#endif
