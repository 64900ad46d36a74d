// The tarvex-hub command tree: each command group registers itself on the root command.
// Commands throw tarvex::Error; the program's entry prints "error: <text>" and exits 1.
#pragma once

#include <memory>
#include <string>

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

// Registration functions, called by main in this order.
void AddServe(CLI::App& root);                  // serve.cpp
void AddToken(CLI::App& root);                  // tokens.cpp: token
void AddReadonly(CLI::App& root);               // access.cpp: readonly
void AddRevoke(CLI::App& root);                 // tokens.cpp: revoke
void AddMember(CLI::App& root);                 // access.cpp: member set|rm|list
void AddPrincipal(CLI::App& root);              // access.cpp: principal
void AddGC(CLI::App& root);                     // gc.cpp
void AddBackup(CLI::App& root);                 // backup.cpp
void AddDevice(CLI::App& root);                 // listings.cpp: device ls
void AddFsck(CLI::App& root);                   // fsck.cpp
void AddShare(CLI::App& root);                  // listings.cpp: share ls

}  // namespace tarvex::cmd
