// Runs a program (usually the real tarvex-hub binary) to completion with arguments, an optional
// working directory and extra environment, and captures what it prints and its exit status.
// Scratch directories: TempDir in tests/support/client.h.
//
// Thread safety: Run may be called from several threads at once; each call owns its pipes and
// its child.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace tarvex::testsupport {

struct RunOptions {
  std::string cwd;                         // working directory of the child; empty = inherited
  std::map<std::string, std::string> env;  // set (or replace) these variables in the child
};

struct RunResult {
  std::string out;  // everything written to standard output
  std::string err;  // everything written to standard error
  int status = -1;  // exit status, or 128 + signal number when a signal ended the child
};

// Runs program with args (not including the program name), waits for it and returns its output.
// Standard input is /dev/null. Throws std::runtime_error when the child cannot be started.
RunResult Run(const std::string& program, const std::vector<std::string>& args,
              const RunOptions& options = {});

}  // namespace tarvex::testsupport
