// Everything the three servers share.
#pragma once

#include <memory>
#include <string>

#include <httplib.h>

#include "accounts.h"
#include "data_file.h"
#include "overrides.h"
#include "records.h"
#include "request_log.h"
#include "sqlite_db.h"

namespace devbackend {

struct Backend {
  std::string stateDir;
  bool demo = false;
  std::unique_ptr<SqliteDb> db;
  std::unique_ptr<Accounts> accounts;
  std::unique_ptr<Records> records;
  std::unique_ptr<DataFile> data;
  Overrides overrides;
  RequestLog log;
};

// Handlers of each server.
void installApi(httplib::Server& server, Backend& backend);
void installRoute(httplib::Server& server, Backend& backend);
void installControl(httplib::Server& server, Backend& backend);

// Shared by the API and route servers: records the request, applies a forced answer when one
// matches and reports whether the request is already answered.
bool preamble(Backend& backend, const char* service, const httplib::Request& req,
              httplib::Response& res, Override* statusOnly);
void sendJson(httplib::Response& res, int status, const velmo::OrderedJson& body);

// Built-in media for the seeded announcements; empty when unknown.
std::string builtInMedia(const std::string& name, std::string& contentType);

}  // namespace devbackend
