#include "sqlite_db.h"

#include <memory>

namespace devbackend {

SqliteDb::~SqliteDb() { sqlite3_close(db_); }

velmo::Result<std::unique_ptr<SqliteDb>> SqliteDb::open(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    std::string err = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    return velmo::makeError("open database: " + err);
  }
  sqlite3_busy_timeout(db, 5000);
  return std::unique_ptr<SqliteDb>(new SqliteDb(db));
}

velmo::Result<std::vector<SqlRow>> SqliteDb::query(const std::string& sql,
                                                   const std::vector<SqlValue>& params) {
  std::lock_guard<std::mutex> g(mu_);
  return queryLocked(sql, params);
}

velmo::Result<std::vector<SqlRow>> SqliteDb::queryLocked(const std::string& sql,
                                                         const std::vector<SqlValue>& params) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &st, nullptr) !=
      SQLITE_OK) {
    return velmo::makeError(std::string("prepare: ") + sqlite3_errmsg(db_));
  }
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> guard(st, sqlite3_finalize);
  for (size_t i = 0; i < params.size(); ++i) {
    int idx = static_cast<int>(i + 1);
    const SqlValue& p = params[i];
    int rc = SQLITE_OK;
    if (std::holds_alternative<std::nullptr_t>(p)) {
      rc = sqlite3_bind_null(st, idx);
    } else if (const auto* n = std::get_if<int64_t>(&p)) {
      rc = sqlite3_bind_int64(st, idx, *n);
    } else {
      const std::string& s = std::get<std::string>(p);
      rc = sqlite3_bind_text(st, idx, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) return velmo::makeError(std::string("bind: ") + sqlite3_errmsg(db_));
  }
  std::vector<SqlRow> rows;
  for (;;) {
    int rc = sqlite3_step(st);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return velmo::makeError(std::string("step: ") + sqlite3_errmsg(db_));
    SqlRow row;
    int cols = sqlite3_column_count(st);
    for (int c = 0; c < cols; ++c) {
      switch (sqlite3_column_type(st, c)) {
        case SQLITE_NULL: row.emplace_back(nullptr); break;
        case SQLITE_INTEGER: row.emplace_back(static_cast<int64_t>(sqlite3_column_int64(st, c))); break;
        default: {
          const unsigned char* t = sqlite3_column_text(st, c);
          int len = sqlite3_column_bytes(st, c);
          row.emplace_back(std::string(reinterpret_cast<const char*>(t), static_cast<size_t>(len)));
        }
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

velmo::Result<int> SqliteDb::exec(const std::string& sql, const std::vector<SqlValue>& params) {
  std::lock_guard<std::mutex> g(mu_);
  auto r = queryLocked(sql, params);
  if (!r) return velmo::makeError(r.error());
  return sqlite3_changes(db_);
}

velmo::Status SqliteDb::script(const std::string& sql) {
  std::lock_guard<std::mutex> g(mu_);
  char* err = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : "unknown";
    sqlite3_free(err);
    return velmo::makeError("schema: " + msg);
  }
  return {};
}

std::string asText(const SqlValue& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* n = std::get_if<int64_t>(&v)) return std::to_string(*n);
  return {};
}

int64_t asInt(const SqlValue& v) {
  if (const auto* n = std::get_if<int64_t>(&v)) return *n;
  return 0;
}

}  // namespace devbackend
