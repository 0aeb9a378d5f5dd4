// Command-line conventions shared by the tools and examples that parse
// their arguments with CLI11: errors name the program, usage errors exit 2.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

namespace netserver_tools {

// Exit status for a bad argument.
constexpr int kExitUsage = 2;

// Parses argc/argv with `app`. Returns -1 when the program should go on;
// otherwise the exit status: 0 after --help or --version (printed), 2 after
// an error, printed to standard error as "<program>: error: ..." with a
// pointer to --help.
inline int ParseCommandLine(CLI::App& app, const std::string& program, int argc, char** argv) {
  app.failure_message([program](const CLI::App*, const CLI::Error& e) {
    return program + ": error: " + e.what() + "\nRun with --help for more information.\n";
  });
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : kExitUsage;
  }
  return -1;
}

}  // namespace netserver_tools
