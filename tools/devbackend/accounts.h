// User accounts: registration, sign-in, bearer tokens with expiry, profile, password and
// deletion, all in SQLite. Only salted PBKDF2 hashes of passwords and SHA-256 hashes of tokens
// are stored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "api_error.h"
#include "sqlite_db.h"

namespace devbackend {

struct User {
  int64_t id = 0;
  std::string username;
  std::string nickname;
  std::string email;
  std::string createdAt;
  velmo::OrderedJson toJson() const;
};

struct Session {
  std::string token;
  std::string expiresAt;  // RFC 3339, UTC
  User user;
};

template <class T>
using Outcome = std::variant<T, ApiError>;

class Accounts {
 public:
  explicit Accounts(SqliteDb& db) : db_(db) {}
  velmo::Status createSchema();

  Outcome<Session> registerUser(const std::string& username, const std::string& password,
                                const std::string& email, int64_t ttlSeconds);
  // `name` is a username or an email address.
  Outcome<Session> login(const std::string& name, const std::string& password, int64_t ttlSeconds);
  // The user of a bearer token that exists and has not expired.
  std::optional<User> userForToken(const std::string& token);
  void logout(const std::string& token);
  Outcome<User> updateProfile(int64_t userId, const std::optional<std::string>& nickname,
                              const std::optional<std::string>& email);
  std::optional<ApiError> changePassword(int64_t userId, const std::string& token,
                                         const std::string& oldPassword,
                                         const std::string& newPassword);
  std::optional<ApiError> deleteAccount(int64_t userId, const std::string& password);
  // Makes every token of every user expire now (tests of expired sessions).
  void expireAllTokens();

 private:
  Outcome<Session> issue(const User& user, int64_t ttlSeconds);
  std::optional<User> userById(int64_t id);
  SqliteDb& db_;
};

// Rules shared by registration and the page's own form.
bool validUsername(const std::string& name);
bool validPasswordLength(const std::string& password);
bool plausibleEmail(const std::string& email);
std::string rfc3339(int64_t unixSeconds);
std::string trimmed(const std::string& s);

}  // namespace devbackend
