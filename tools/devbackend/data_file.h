// STATE/data.json: what the backend serves that an operator edits rather than users create —
// remote configuration, node catalogues, release records, the apps catalogue and the route
// service's countries. Read on every request, so hand edits take effect at once.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "common/json.h"
#include "common/result.h"

namespace devbackend {

class DataFile {
 public:
  DataFile(std::string path, bool demo) : path_(std::move(path)), demo_(demo) {}

  // Writes the seeded defaults when the file is missing.
  velmo::Status ensure();
  // The whole document; nullopt when the file is unreadable or not a JSON object.
  std::optional<velmo::OrderedJson> load() const;
  // Replaces one top-level key.
  velmo::Status set(const std::string& key, const velmo::OrderedJson& value);
  // Back to the seeded defaults.
  velmo::Status reset();

  static velmo::OrderedJson defaults(bool demo);

 private:
  velmo::Status saveLocked(const velmo::OrderedJson& doc);

  std::string path_;
  bool demo_;
  mutable std::mutex mu_;
};

}  // namespace devbackend
