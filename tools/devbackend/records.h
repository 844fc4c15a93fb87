// What clients report and the backend keeps: device check-ins, Google-check reports, feedback
// and announcements (seeded on first run).
#pragma once

#include <cstdint>
#include <string>

#include "common/json.h"
#include "common/result.h"
#include "sqlite_db.h"

namespace devbackend {

class Records {
 public:
  explicit Records(SqliteDb& db) : db_(db) {}
  velmo::Status createSchema();
  velmo::Status seedAnnouncements(bool demo);

  velmo::Status checkIn(const velmo::OrderedJson& device);
  velmo::Status googleReport(const std::string& deviceId, bool ok);
  velmo::Status feedback(int64_t userId, const std::string& content, const std::string& contact,
                         const std::string& appVersion, const std::string& device);
  // Newest first.
  velmo::OrderedJson announcements();

  // For the control interface.
  velmo::OrderedJson devices();
  velmo::OrderedJson googleReports();
  velmo::OrderedJson feedbackList();

 private:
  SqliteDb& db_;
};

}  // namespace devbackend
