/*
 * Adapts the metadata database to the dashboard's StateSource: each query forwards unchanged to
 * the DB, so its exceptions reach the state handler, and the DB-based New builds the dashboard on
 * it with the system clock in Unix milliseconds.
 */
#include <memory>
#include <string>

#include "internal/base/text.h"
#include "internal/hub/dashboard/dashboard.h"
#include "internal/hub/meta/db.h"

namespace tarvex::dashboard {
namespace {

// The hub's state document reads the metadata store directly.
class dbSource : public StateSource {
 public:
  explicit dbSource(meta::DB* db) : db_(db) {}
  std::vector<meta::DeviceRow> Devices() override { return db_->Devices(); }
  std::vector<meta::ShareStat> ShareStats() override { return db_->ShareStats(); }
  int64_t Count(std::string_view table) override { return db_->Count(table); }
  int64_t SumChunkBytes() override { return db_->SumChunkBytes(); }

 private:
  // Borrowed: nothing here deletes it.
  meta::DB* db_;
};

}  // namespace

std::unique_ptr<Dashboard> Dashboard::New(meta::DB* db, std::string version) {
  return New(std::make_unique<dbSource>(db), std::move(version), [] { return NowUnixMilli(); });
}

}  // namespace tarvex::dashboard
