// The tarvex-hub command tree: each command group registers itself on the root command.
// Commands throw tarvex::Error; the program's entry prints "error: <text>" and exits 1.
// Registration happens once, single-threaded, before parsing; command actions run on the main
// thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/duration.h"

namespace CLI {
class App;
}
namespace tarvex::meta {
class DB;
}

namespace tarvex::cmd {

inline constexpr const char* kVersion = "v2.2.0";
inline constexpr const char* kDefaultData = "./tarvex-hub-data";

// Creates the data directory (0755, parents included) and opens tarvex-hub.db inside it.
std::unique_ptr<meta::DB> openDB(const std::string& data_dir);

// Declares --data ("hub data directory", default ./tarvex-hub-data) on cmd, bound to dir.
void AddDataFlag(CLI::App& cmd, std::string& dir);

// Collects every positional argument of cmd into args without a count check, so the command can
// report a wrong count in its own words (CheckArgs). `use` is how the help's usage line shows the
// arguments, for example "<device> <share>".
void AddArgs(CLI::App& cmd, std::vector<std::string>& args, std::string use);

// Throws "accepts %d arg(s), received %d" unless args holds exactly n values.
void CheckArgs(const std::vector<std::string>& args, size_t n);

// Parses a duration flag's text; a malformed value names the flag in the error.
Duration ParseDurationFlag(std::string_view flag, const std::string& text);

// Writes text to standard output and flushes it; a failed write (a full disk, a closed pipe)
// throws, so a command never reports success for output that was lost.
void WriteStdout(std::string_view text);

// Registration functions, called by main in this order.
void AddServe(CLI::App& root);      // serve.cpp
void AddToken(CLI::App& root);      // tokens.cpp: token
void AddReadonly(CLI::App& root);   // access.cpp: readonly
void AddRevoke(CLI::App& root);     // tokens.cpp: revoke
void AddMember(CLI::App& root);     // access.cpp: member set|rm|list
void AddPrincipal(CLI::App& root);  // access.cpp: principal
void AddGC(CLI::App& root);         // gc.cpp
void AddBackup(CLI::App& root);     // backup.cpp
void AddDevice(CLI::App& root);     // listings.cpp: device ls
void AddFsck(CLI::App& root);       // fsck.cpp
void AddShare(CLI::App& root);      // listings.cpp: share ls

}  // namespace tarvex::cmd
