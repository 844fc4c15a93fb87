#include "accounts.h"

#include <ctime>

#include "password_hash.h"

namespace devbackend {

namespace {

const char* kUserColumns = "id, username, nickname, email, created_at";

User rowToUser(const SqlRow& r) {
  return User{asInt(r[0]), asText(r[1]), asText(r[2]), asText(r[3]), asText(r[4])};
}

size_t utf8Length(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

// Spent on unknown names too, so response times do not reveal which accounts exist.
const std::string& dummyHash() {
  static const std::string h = hashPassword("velmo-dummy-password");
  return h;
}

}  // namespace

velmo::OrderedJson User::toJson() const {
  return {{"id", id},
          {"username", username},
          {"nickname", nickname},
          {"email", email},
          {"created_at", createdAt}};
}

std::string trimmed(const std::string& s) {
  const char* ws = " \t\r\n\f\v";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

bool validUsername(const std::string& name) {
  if (name.size() < 3 || name.size() > 32) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool validPasswordLength(const std::string& password) {
  size_t n = utf8Length(password);
  return n >= 6 && n <= 64;
}

bool plausibleEmail(const std::string& email) {
  if (email.size() > 254) return false;
  size_t at = email.find('@');
  if (at == std::string::npos || at == 0 || email.find('@', at + 1) != std::string::npos) {
    return false;
  }
  size_t dot = email.find('.', at + 2);
  if (dot == std::string::npos || dot + 1 >= email.size()) return false;
  for (unsigned char c : email) {
    if (c <= ' ' || c == 0x7f) return false;
  }
  return true;
}

std::string rfc3339(int64_t unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

velmo::Status Accounts::createSchema() {
  return db_.script(R"(
    PRAGMA journal_mode = WAL;
    PRAGMA foreign_keys = ON;
    CREATE TABLE IF NOT EXISTS users (
      id INTEGER PRIMARY KEY AUTOINCREMENT,
      username TEXT NOT NULL UNIQUE COLLATE NOCASE,
      nickname TEXT NOT NULL DEFAULT '',
      email TEXT NOT NULL DEFAULT '' COLLATE NOCASE,
      password_hash TEXT NOT NULL,
      created_at TEXT NOT NULL);
    CREATE UNIQUE INDEX IF NOT EXISTS users_email ON users(email) WHERE email <> '';
    CREATE TABLE IF NOT EXISTS tokens (
      token_hash TEXT PRIMARY KEY,
      user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
      expires_at INTEGER NOT NULL);
  )");
}

std::optional<User> Accounts::userById(int64_t id) {
  auto rows = db_.query(std::string("SELECT ") + kUserColumns + " FROM users WHERE id = ?", {id});
  if (!rows || rows->empty()) return std::nullopt;
  return rowToUser(rows->front());
}

Outcome<Session> Accounts::issue(const User& user, int64_t ttlSeconds) {
  std::string token = randomHex(32);
  int64_t expires = static_cast<int64_t>(time(nullptr)) + ttlSeconds;
  if (!db_.exec("INSERT INTO tokens (token_hash, user_id, expires_at) VALUES (?, ?, ?)",
                {sha256Hex(token), user.id, expires})) {
    return serverError();
  }
  return Session{token, rfc3339(expires), user};
}

Outcome<Session> Accounts::registerUser(const std::string& usernameIn, const std::string& password,
                                        const std::string& emailIn, int64_t ttlSeconds) {
  std::string username = trimmed(usernameIn);
  std::string email = trimmed(emailIn);
  if (username.empty() || password.empty()) return badRequest("请填写完整");
  if (!validUsername(username)) return badRequest("用户名需为3-32位字母、数字或下划线");
  if (!validPasswordLength(password)) return badRequest("密码需为6-64位");
  if (!email.empty() && !plausibleEmail(email)) return badRequest("邮箱格式不正确");
  std::string hash = hashPassword(password);
  auto lock = db_.lock();
  auto taken = db_.queryLocked("SELECT username = ? COLLATE NOCASE FROM users WHERE username = ? "
                               "OR (email <> '' AND email = ?)",
                               {username, username, email});
  if (!taken) return serverError();
  for (const auto& r : *taken) {
    if (asInt(r[0]) != 0) return ApiError{409, "username_taken", "用户名已被注册"};
  }
  if (!taken->empty()) return ApiError{409, "email_taken", "该邮箱已被使用"};
  std::string now = rfc3339(time(nullptr));
  auto ins = db_.queryLocked(
      "INSERT INTO users (username, nickname, email, password_hash, created_at) "
      "VALUES (?, ?, ?, ?, ?) RETURNING id",
      {username, username, email, hash, now});
  lock.unlock();
  if (!ins || ins->empty()) return serverError();
  User user{asInt(ins->front()[0]), username, username, email, now};
  return issue(user, ttlSeconds);
}

Outcome<Session> Accounts::login(const std::string& nameIn, const std::string& password,
                                 int64_t ttlSeconds) {
  std::string name = trimmed(nameIn);
  if (name.empty() || password.empty()) return badRequest("请填写完整");
  auto rows = db_.query(std::string("SELECT ") + kUserColumns +
                            ", password_hash FROM users WHERE username = ? OR (email <> '' AND "
                            "email = ?) ORDER BY username = ? DESC LIMIT 1",
                        {name, name, name});
  if (!rows) return serverError();
  ApiError wrong{401, "invalid_credentials", "用户名或密码错误"};
  if (rows->empty()) {
    verifyPassword(password, dummyHash());
    return wrong;
  }
  if (!verifyPassword(password, asText(rows->front()[5]))) return wrong;
  return issue(rowToUser(rows->front()), ttlSeconds);
}

std::optional<User> Accounts::userForToken(const std::string& token) {
  if (token.empty()) return std::nullopt;
  auto rows = db_.query(std::string("SELECT u.id, u.username, u.nickname, u.email, u.created_at "
                                    "FROM tokens t JOIN users u ON u.id = t.user_id "
                                    "WHERE t.token_hash = ? AND t.expires_at > ?"),
                        {sha256Hex(token), static_cast<int64_t>(time(nullptr))});
  if (!rows || rows->empty()) return std::nullopt;
  return rowToUser(rows->front());
}

void Accounts::logout(const std::string& token) {
  (void)db_.exec("DELETE FROM tokens WHERE token_hash = ?", {sha256Hex(token)});
}

Outcome<User> Accounts::updateProfile(int64_t userId, const std::optional<std::string>& nicknameIn,
                                      const std::optional<std::string>& emailIn) {
  auto current = userById(userId);
  if (!current) return unauthorized();
  User u = *current;
  if (nicknameIn) {
    std::string nickname = trimmed(*nicknameIn);
    if (nickname.empty()) return badRequest("请填写完整");
    if (utf8Length(nickname) > 32) return badRequest("昵称最多32个字");
    u.nickname = nickname;
  }
  if (emailIn) {
    std::string email = trimmed(*emailIn);
    if (!email.empty() && !plausibleEmail(email)) return badRequest("邮箱格式不正确");
    u.email = email;
  }
  auto lock = db_.lock();
  if (!u.email.empty()) {
    auto other = db_.queryLocked("SELECT 1 FROM users WHERE email = ? AND id <> ?", {u.email, u.id});
    if (!other) return serverError();
    if (!other->empty()) return ApiError{409, "email_taken", "该邮箱已被使用"};
  }
  if (!db_.queryLocked("UPDATE users SET nickname = ?, email = ? WHERE id = ?",
                       {u.nickname, u.email, u.id})) {
    return serverError();
  }
  return u;
}

std::optional<ApiError> Accounts::changePassword(int64_t userId, const std::string& token,
                                                 const std::string& oldPassword,
                                                 const std::string& newPassword) {
  if (oldPassword.empty() || newPassword.empty()) return badRequest("请填写完整");
  if (!validPasswordLength(newPassword)) return badRequest("密码需为6-64位");
  auto rows = db_.query("SELECT password_hash FROM users WHERE id = ?", {userId});
  if (!rows || rows->empty()) return unauthorized();
  // 403 rather than 401: a mistyped password must not end the session.
  if (!verifyPassword(oldPassword, asText(rows->front()[0]))) {
    return ApiError{403, "wrong_password", "当前密码错误"};
  }
  if (!db_.exec("UPDATE users SET password_hash = ? WHERE id = ?", {hashPassword(newPassword), userId})) {
    return serverError();
  }
  // Other devices must sign in again with the new password.
  (void)db_.exec("DELETE FROM tokens WHERE user_id = ? AND token_hash <> ?", {userId, sha256Hex(token)});
  return std::nullopt;
}

std::optional<ApiError> Accounts::deleteAccount(int64_t userId, const std::string& password) {
  if (password.empty()) return badRequest("请填写完整");
  auto rows = db_.query("SELECT password_hash FROM users WHERE id = ?", {userId});
  if (!rows || rows->empty()) return unauthorized();
  if (!verifyPassword(password, asText(rows->front()[0]))) {
    return ApiError{403, "wrong_password", "密码错误"};
  }
  (void)db_.exec("DELETE FROM tokens WHERE user_id = ?", {userId});
  if (!db_.exec("DELETE FROM users WHERE id = ?", {userId})) return serverError();
  return std::nullopt;
}

void Accounts::expireAllTokens() {
  (void)db_.exec("UPDATE tokens SET expires_at = ?", {static_cast<int64_t>(time(nullptr)) - 1});
}

}  // namespace devbackend
