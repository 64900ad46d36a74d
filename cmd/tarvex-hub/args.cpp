/*
 * Shared helpers used by every tarvex-hub command: declaring --data, collecting positional
 * arguments and checking their count, naming the flag when a duration fails to parse, and writing
 * to standard output with checks. Each problem becomes a tarvex::Error, which the caller reports
 * as the command's failure.
 */
#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "cmd/tarvex-hub/commands.h"
#include "internal/base/error.h"
#include "internal/base/text.h"

namespace tarvex::cmd {

void AddDataFlag(CLI::App& cmd, std::string& dir) {
  // The default is assigned before the option is declared, so capture_default_str records
  // kDefaultData for the help text.
  dir = kDefaultData;
  cmd.add_option("--data", dir, "hub data directory")->capture_default_str();
}

void AddArgs(CLI::App& cmd, std::vector<std::string>& args, std::string use) {
  // The empty group hides the option from the option lists; the root's formatter shows `use` in
  // the usage line instead of a generic placeholder.
  cmd.add_option("args", args, std::move(use))->group("");
}

void CheckArgs(const std::vector<std::string>& args, size_t n) {
  if (args.size() != n) {
    throw Error("accepts " + std::to_string(n) + " arg(s), received " +
                std::to_string(args.size()));
  }
}

Duration ParseDurationFlag(std::string_view flag, const std::string& text) {
  try {
    return ParseDuration(text);
  } catch (const std::exception& e) {
    // Any std::exception from ParseDuration is rethrown as an Error that quotes the bad value and
    // names the flag, followed by the original reason.
    throw Error("invalid argument " + Quote(text) + " for \"" + std::string(flag) +
                "\" flag: " + e.what());
  }
}

void WriteStdout(std::string_view text) {
  // errno is cleared first, so a stream failure without a system error reports "failed" rather
  // than a stale code. clear() resets the stream so later writes are not blocked.
  errno = 0;
  std::cout.write(text.data(), static_cast<std::streamsize>(text.size()));
  std::cout.flush();
  if (!std::cout) {
    int err = errno;
    std::cout.clear();
    throw Error(std::string("write standard output: ") +
                (err != 0 ? std::strerror(err) : "failed"));
  }
}

}  // namespace tarvex::cmd
