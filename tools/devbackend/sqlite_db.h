// A thin SQLite wrapper: one connection guarded by one mutex, parameterised statements only.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <memory>
#include <variant>
#include <vector>

#include <sqlite3.h>

#include "common/result.h"

namespace devbackend {

using SqlValue = std::variant<std::nullptr_t, int64_t, std::string>;
using SqlRow = std::vector<SqlValue>;

class SqliteDb {
 public:
  ~SqliteDb();
  static velmo::Result<std::unique_ptr<SqliteDb>> open(const std::string& path);

  // Runs one statement with its parameters bound by position; returns every row.
  velmo::Result<std::vector<SqlRow>> query(const std::string& sql,
                                           const std::vector<SqlValue>& params = {});
  // Runs a statement and reports the number of changed rows.
  velmo::Result<int> exec(const std::string& sql, const std::vector<SqlValue>& params = {});
  // Runs schema text holding several statements (no parameters).
  velmo::Status script(const std::string& sql);

  // Serialises a group of statements; callers use queryLocked/execLocked inside.
  std::unique_lock<std::mutex> lock() { return std::unique_lock<std::mutex>(mu_); }
  velmo::Result<std::vector<SqlRow>> queryLocked(const std::string& sql,
                                                 const std::vector<SqlValue>& params);

 private:
  explicit SqliteDb(sqlite3* db) : db_(db) {}
  std::mutex mu_;
  sqlite3* db_;
};

std::string asText(const SqlValue& v);
int64_t asInt(const SqlValue& v);

}  // namespace devbackend
