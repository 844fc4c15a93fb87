// The dev backend as clients see it: HTTPS with its own CA, accounts, catalogues, the route
// service and the control interface.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/files.h"
#include "test_support/dev_backend.h"
#include "test_support/temp_dir.h"

namespace velmo {
namespace {

using testing::DevBackend;

// status stays 0 when no HTTP answer came, for example after a failed connection or TLS handshake.
// body is null when the answer was not JSON.
struct Reply {
  int status = 0;
  Json body;
  httplib::Headers headers;
};

// One backend and one state folder serve the whole suite, because both are made in SetUpTestSuite
// and kept in statics. Each test first posts a reset, but the tests still use user names of their
// own so that accounts don't collide.
class DevBackendTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    backend_ = new DevBackend(dir_->path("state"));
  }
  static void TearDownTestSuite() {
    // The backend goes first, since its state lies inside the folder that dir_ stands for.
    delete backend_;
    delete dir_;
  }
  void SetUp() override {
    // A fatal failure in SetUp skips the test body, so a backend that did not start gives this
    // message and not a row of failed requests.
    ASSERT_TRUE(backend_->ok()) << "the dev backend did not start";
    backend_->control("/control/reset", Json::object());
  }

  // Sends one request over a fresh TLS connection that accepts only the backend's own CA. GET and
  // OPTIONS ignore the body, and a method not listed here goes out as OPTIONS. The token, if
  // given, is added to the extra headers as a bearer token.
  static Reply call(int port, const std::string& method, const std::string& path,
                    const std::string& body = "", const std::string& token = "",
                    httplib::Headers extra = {}) {
    httplib::SSLClient cli("127.0.0.1", port);
    cli.set_ca_cert_path(backend_->caFile().c_str());
    cli.enable_server_certificate_verification(true);
    cli.set_read_timeout(60, 0);
    httplib::Headers h = std::move(extra);
    if (!token.empty()) h.emplace("Authorization", "Bearer " + token);
    httplib::Result r = method == "GET"      ? cli.Get(path.c_str(), h)
                        : method == "POST"   ? cli.Post(path.c_str(), h, body, "application/json")
                        : method == "PUT"    ? cli.Put(path.c_str(), h, body, "application/json")
                        : method == "PATCH"  ? cli.Patch(path.c_str(), h, body, "application/json")
                        : method == "DELETE" ? cli.Delete(path.c_str(), h, body, "application/json")
                                             : cli.Options(path.c_str(), h);
    Reply out;
    if (!r) return out;
    out.status = r->status;
    // Text that isn't JSON becomes null, so a test can tell a plain-text answer by body.is_null().
    out.body = parseJson(r->body).value_or(Json(nullptr));
    out.headers = r->headers;
    return out;
  }
  // A null body is sent as an empty one, which lets calls skip the body and still pass a token.
  // The JSON text null therefore can't be sent this way.
  static Reply api(const std::string& method, const std::string& path, const Json& body = nullptr,
                   const std::string& token = "") {
    return call(backend_->apiPort(), method, path, body.is_null() ? "" : dumpJson(body), token);
  }
  // Returns the new session's token, or an empty string when the registration was refused, so
  // callers check for empty before they use it.
  static std::string registerUser(const std::string& name, const std::string& password,
                                  const std::string& email = "") {
    Reply r = api("POST", "/api/v1/auth/register",
                  {{"username", name}, {"password", password}, {"email", email}});
    return r.status == 200 ? r.body.value("token", "") : "";
  }

  static TempDir* dir_;
  static DevBackend* backend_;
};

TempDir* DevBackendTest::dir_ = nullptr;
DevBackend* DevBackendTest::backend_ = nullptr;

TEST_F(DevBackendTest, StartLineNamesPortsAndTheCertificateVerifiesForBothNames) {
  const Json& info = backend_->info();
  for (const char* key : {"api_port", "route_port", "control_port", "ca_file", "api_base"}) {
    EXPECT_TRUE(info.contains(key)) << key;
  }
  EXPECT_EQ(info["api_base"], "https://127.0.0.1:" + std::to_string(backend_->apiPort()));
  EXPECT_TRUE(fileExists(backend_->caFile()));
  // With verification on, the host name must match the certificate too, so one certificate has to
  // cover both the address and localhost.
  for (const char* host : {"127.0.0.1", "localhost"}) {
    httplib::SSLClient cli(host, backend_->apiPort());
    cli.set_ca_cert_path(backend_->caFile().c_str());
    cli.enable_server_certificate_verification(true);
    auto r = cli.Get("/generate_204");
    ASSERT_TRUE(r) << host;
    EXPECT_EQ(r->status, 204);
    EXPECT_TRUE(r->body.empty());
  }
  // Without the test CA the peer is refused.
  httplib::SSLClient strict("127.0.0.1", backend_->apiPort());
  strict.set_ca_cert_path("/etc/ssl/certs/ca-certificates.crt");
  strict.enable_server_certificate_verification(true);
  EXPECT_FALSE(strict.Get("/generate_204"));
}

TEST(DevBackendListen, EveryPortOnTheAddressWhichTheCertificateNames) {
  TempDir dir;
  // A certificate made without the address is replaced.
  { DevBackend first(dir.path("state")); ASSERT_TRUE(first.ok()); }
  DevBackend b(dir.path("state"), false, {"--listen", "127.0.0.9"});
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b.info()["api_base"], "https://127.0.0.9:" + std::to_string(b.apiPort()));
  EXPECT_EQ(b.info()["control_base"], "http://127.0.0.9:" + std::to_string(b.controlPort()));
  httplib::SSLClient cli("127.0.0.9", b.apiPort());
  cli.set_ca_cert_path(b.caFile().c_str());
  cli.enable_server_certificate_verification(true);
  auto r = cli.Get("/generate_204");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
  // The control interface speaks plain HTTP, hence Client and not SSLClient.
  httplib::Client loop("127.0.0.1", b.controlPort());
  EXPECT_FALSE(loop.Get("/control/health")) << "nothing listens on 127.0.0.1 any more";
  DevBackend bad(dir.path("state2"), false, {"--listen", "not-an-address"});
  EXPECT_FALSE(bad.ok());
}

TEST_F(DevBackendTest, RegistrationEnforcesTheFormRules) {
  // The lengths sit just outside the limits: 2 and 33 characters for a name of 3 to 32, 5 and 65
  // for a password of 6 to 64. An empty name gets the message for a missing field, not the one
  // about length, so that check has to come first.
  struct Case {
    std::string name, password, email;
    int status;
    std::string message;
  } cases[] = {
      {"ab", "secret1", "", 400, "用户名需为3-32位字母、数字或下划线"},
      {std::string(33, 'a'), "secret1", "", 400, "用户名需为3-32位字母、数字或下划线"},
      {"bad-name", "secret1", "", 400, "用户名需为3-32位字母、数字或下划线"},
      {"carol", "12345", "", 400, "密码需为6-64位"},
      {"carol", std::string(65, 'x'), "", 400, "密码需为6-64位"},
      {"carol", "secret1", "not-an-email", 400, "邮箱格式不正确"},
      {"", "secret1", "", 400, "请填写完整"},
  };
  for (const auto& c : cases) {
    Reply r = api("POST", "/api/v1/auth/register",
                  {{"username", c.name}, {"password", c.password}, {"email", c.email}});
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body.value("message", ""), c.message) << c.name;
    EXPECT_FALSE(r.body.value("error", "").empty());
  }
  // Six characters of Chinese text count as six, not eighteen bytes.
  EXPECT_FALSE(registerUser("dave_1", "密码密码密码").empty());
  // The longest allowed name and password, 32 and 64 characters, are still accepted.
  EXPECT_FALSE(registerUser(std::string(32, 'z'), std::string(64, 'p')).empty());
  // Names are unique without regard to case: DAVE_1 collides with the dave_1 registered above.
  Reply dup = api("POST", "/api/v1/auth/register", {{"username", "DAVE_1"}, {"password", "secret1"}});
  EXPECT_EQ(dup.status, 409);
  EXPECT_EQ(dup.body["message"], "用户名已被注册");
  // This goes through call because api builds its body from a Json value and so can't send broken
  // text.
  Reply bad = call(backend_->apiPort(), "POST", "/api/v1/auth/register", "{");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body["message"], "请求内容格式不正确");
}

TEST_F(DevBackendTest, SignInByNameOrEmailAndTokensExpire) {
  std::string token = registerUser("erin", "secret12", "erin@example.com");
  ASSERT_FALSE(token.empty());
  // The name matches in any case and the e-mail address works in its place; the answer carries the
  // name as it was registered.
  for (const char* name : {"erin", "ERIN", "erin@example.com"}) {
    Reply r = api("POST", "/api/v1/auth/login", {{"username", name}, {"password", "secret12"}});
    EXPECT_EQ(r.status, 200) << name;
    EXPECT_EQ(r.body["user"]["username"], "erin");
    EXPECT_TRUE(r.body["expires_at"].is_string());
  }
  // Unlike the name, the password is compared with its case: SECRET12 is refused for secret12.
  for (const char* pw : {"secret13", "SECRET12"}) {
    Reply r = api("POST", "/api/v1/auth/login", {{"username", "erin"}, {"password", pw}});
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body["message"], "用户名或密码错误");
  }
  // An unknown user gets the same status as a wrong password.
  EXPECT_EQ(api("POST", "/api/v1/auth/login", {{"username", "nobody"}, {"password", "x"}}).status, 401);
  EXPECT_EQ(api("GET", "/api/v1/me", nullptr, token).status, 200);
  EXPECT_EQ(api("GET", "/api/v1/me").status, 401);
  // The token worked two requests earlier, so the 401 below comes from the expiry and not from a
  // bad token.
  backend_->control("/control/expire-tokens", Json::object());
  Reply expired = api("GET", "/api/v1/me", nullptr, token);
  EXPECT_EQ(expired.status, 401);
  EXPECT_EQ(expired.body["error"], "unauthorized");
}

TEST_F(DevBackendTest, StoresOnlySaltedSlowHashesAndTokenDigests) {
  std::string token = registerUser("frank", "hunter22");
  ASSERT_FALSE(token.empty());
  registerUser("grace", "hunter22");
  sqlite3* db = nullptr;
  // Reads the database file directly, while the backend runs, because the point is what lies on
  // disk and not what the API shows.
  ASSERT_EQ(sqlite3_open(dir_->path("state/backend.db").c_str(), &db), SQLITE_OK);
  std::vector<std::string> hashes, tokens;
  sqlite3_exec(db, "SELECT password_hash FROM users WHERE username IN ('frank','grace')",
               [](void* out, int, char** v, char**) {
                 static_cast<std::vector<std::string>*>(out)->push_back(v[0]);
                 // A value other than 0 would make sqlite3_exec stop after the first row.
                 return 0;
               }, &hashes, nullptr);
  sqlite3_exec(db, "SELECT token_hash FROM tokens", [](void* out, int, char** v, char**) {
    static_cast<std::vector<std::string>*>(out)->push_back(v[0]);
    return 0;
  }, &tokens, nullptr);
  sqlite3_close(db);
  ASSERT_EQ(hashes.size(), 2u);
  // rfind with position 0 can match only at the start, so this is a prefix test. A change of the
  // scheme or its number has to be made here too.
  EXPECT_EQ(hashes[0].rfind("pbkdf2-sha256$210000$", 0), 0u);
  EXPECT_NE(hashes[0], hashes[1]) << "same password, different salts";
  EXPECT_EQ(hashes[0].find("hunter22"), std::string::npos);
  // The table can hold tokens of other tests as well; none of the rows may equal the token the
  // client was given.
  for (const auto& t : tokens) EXPECT_NE(t, token);
}

TEST_F(DevBackendTest, ProfilePasswordAndDeletion) {
  std::string token = registerUser("heidi", "oldpass1");
  // A second session of the same user, kept to see what a password change does to sessions other
  // than the one that asks for it.
  std::string other = api("POST", "/api/v1/auth/login", {{"username", "heidi"}, {"password", "oldpass1"}})
                          .body.value("token", "");
  // The nickname is stored without the blanks around it, and the answer already shows the trimmed
  // form.
  Reply me = api("PATCH", "/api/v1/me", {{"nickname", "  海蒂 "}, {"email", "h@example.org"}}, token);
  ASSERT_EQ(me.status, 200);
  EXPECT_EQ(me.body["nickname"], "海蒂");
  EXPECT_EQ(me.body["email"], "h@example.org");
  EXPECT_EQ(api("GET", "/api/v1/me", nullptr, token).body["nickname"], "海蒂");
  // A nickname of blanks only is empty once trimmed, so it is refused.
  EXPECT_EQ(api("PATCH", "/api/v1/me", {{"nickname", " "}}, token).status, 400);

  Reply wrong = api("PUT", "/api/v1/me/password", {{"old_password", "nope123"}, {"new_password", "newpass1"}}, token);
  EXPECT_EQ(wrong.status, 403) << "a mistyped password must not look like an expired session";
  // "short" has five characters, one below the minimum. The old password is right here, so the 400
  // is about the new one.
  EXPECT_EQ(api("PUT", "/api/v1/me/password", {{"old_password", "oldpass1"}, {"new_password", "short"}}, token).status, 400);
  EXPECT_EQ(api("PUT", "/api/v1/me/password", {{"old_password", "oldpass1"}, {"new_password", "newpass1"}}, token).status, 200);
  // Only the other session ends; the one that changed the password goes on and is used for the
  // deletion below.
  EXPECT_EQ(api("GET", "/api/v1/me", nullptr, other).status, 401) << "other sessions end";
  EXPECT_EQ(api("POST", "/api/v1/auth/login", {{"username", "heidi"}, {"password", "newpass1"}}).status, 200);

  // Deletion asks for the current password. The old one gets 403, as above, and leaves the account
  // in place for the next line.
  EXPECT_EQ(api("DELETE", "/api/v1/me", {{"password", "oldpass1"}}, token).status, 403);
  EXPECT_EQ(api("DELETE", "/api/v1/me", {{"password", "newpass1"}}, token).status, 200);
  EXPECT_EQ(api("GET", "/api/v1/me", nullptr, token).status, 401);
  EXPECT_EQ(api("POST", "/api/v1/auth/login", {{"username", "heidi"}, {"password", "newpass1"}}).status, 401);
}

TEST_F(DevBackendTest, LogoutEndsTheToken) {
  std::string token = registerUser("ivan", "secret12");
  EXPECT_EQ(api("POST", "/api/v1/auth/logout", nullptr, token).status, 200);
  EXPECT_EQ(api("GET", "/api/v1/me", nullptr, token).status, 401);
  // The token is gone after the first logout, so a second one is refused like any request without
  // a session.
  EXPECT_EQ(api("POST", "/api/v1/auth/logout", nullptr, token).status, 401);
}

TEST_F(DevBackendTest, FeedbackCheckInAndGoogleReportsAreKept) {
  std::string token = registerUser("judy", "secret12");
  // Feedback is taken with or without a session. The three calls are one by a user, one anonymous
  // and one that is blank after trimming and so refused.
  EXPECT_EQ(api("POST", "/api/v1/feedback", {{"content", " 很好用 "}, {"contact", "tg:judy"},
                                              {"app_version", "1.2.94"}, {"device", "Debian"}}, token).status, 200);
  EXPECT_EQ(api("POST", "/api/v1/feedback", {{"content", "匿名"}}).status, 200);
  EXPECT_EQ(api("POST", "/api/v1/feedback", {{"content", "  "}}).body["message"], "请填写反馈内容");
  Json fb = backend_->call("GET", "/control/feedback");
  ASSERT_GE(fb.size(), 2u);
  // Counted from the end, as earlier entries may come first. The refused blank entry isn't kept,
  // so the last two are judy's and the anonymous one. The size check above keeps the subtraction
  // from wrapping.
  EXPECT_EQ(fb[fb.size() - 2]["content"], "很好用");
  EXPECT_TRUE(fb[fb.size() - 2]["user_id"].is_number());
  EXPECT_TRUE(fb.back()["user_id"].is_null());

  Json device = {{"app_version", "1.2.94"}, {"brand", "B"}, {"device_id", "dev-1"}, {"locale", "zh-CN"},
                 {"model", "M"}, {"os_version", "Linux"}, {"platform", "linux"}};
  // The same device checks in twice and must end up as one entry with a count of 2, not as two
  // entries.
  EXPECT_EQ(api("POST", "/api/v1/devices/checkin", device).status, 200);
  EXPECT_EQ(api("POST", "/api/v1/devices/checkin", device).status, 200);
  Json devices = backend_->call("GET", "/control/devices");
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0]["checkins"], 2);
  EXPECT_EQ(devices[0]["platform"], "linux");

  EXPECT_EQ(api("POST", "/api/v1/devices/report-google", {{"device_id", "dev-1"}, {"ok", true}}).status, 200);
  // ok has to be a JSON boolean. The string "yes" is refused and leaves no report behind, which is
  // why the list below has one entry.
  EXPECT_EQ(api("POST", "/api/v1/devices/report-google", {{"device_id", "dev-1"}, {"ok", "yes"}}).status, 400);
  Json reports = backend_->call("GET", "/control/google-reports");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["ok"], true);
}

TEST_F(DevBackendTest, AnnouncementsAreSeededWithImageAndVideo) {
  Reply r = api("GET", "/api/v1/announcements");
  ASSERT_EQ(r.status, 200);
  const Json& list = r.body["announcements"];
  ASSERT_GE(list.size(), 3u);
  bool image = false, video = false;
  for (const auto& a : list) {
    EXPECT_TRUE(a["title"].is_string());
    EXPECT_TRUE(a["created_at"].is_string());
    if (a.value("media_type", "") == "image") image = true;
    if (a.value("media_type", "") == "video") video = a["autoplay"].is_boolean();
  }
  EXPECT_TRUE(image);
  EXPECT_TRUE(video);
  // The dates are compared as text, which gives the order in time only while they share one
  // fixed-width format. The newest must come first.
  EXPECT_GE(list[0]["created_at"].get<std::string>(), list[1]["created_at"].get<std::string>());
  httplib::SSLClient cli("127.0.0.1", backend_->apiPort());
  cli.set_ca_cert_path(backend_->caFile().c_str());
  auto media = cli.Get("/media/welcome.svg");
  ASSERT_TRUE(media);
  EXPECT_EQ(media->status, 200);
  // %2F is an encoded slash, so the decoded path would step out of the media folder towards the
  // account database. It must give 404, not the file.
  EXPECT_EQ(cli.Get("/media/..%2Fbackend.db")->status, 404);
}

TEST_F(DevBackendTest, ConfigurationAndCataloguesComeFromTheDataFile) {
  // client_ip is the address the request came from; the service adds it to whatever configuration
  // is set, as the exact comparison below shows.
  EXPECT_EQ(api("GET", "/api/v1/config").body["client_ip"], "127.0.0.1");
  backend_->control("/control/config", {{"tunnel_mode", "free"}, {"require_login", true}});
  EXPECT_EQ(api("GET", "/api/v1/config").body, (Json{{"tunnel_mode", "free"}, {"require_login", true},
                                                       {"client_ip", "127.0.0.1"}}));
  // This builds [{"id":"n1","out":{"type":"socks"}}]. Json::array makes sure that the outer level
  // is a list.
  Json nodes = Json::array({{{"id", "n1"}, {"out", {{"type", "socks"}}}}});
  // A catalogue set to null is served as null under its key, which differs from an empty list or a
  // missing key.
  backend_->control("/control/catalogue", {{"free_nodes", nodes}, {"hy2_servers", nullptr}});
  EXPECT_EQ(api("GET", "/api/v1/free/nodes").body, (Json{{"nodes", nodes}}));
  EXPECT_EQ(api("GET", "/api/v1/hy2/servers").body, (Json{{"servers", nullptr}}));

  // A hand edit of the file is served at once.
  std::string path = dir_->path("state/data.json");
  // The file is read back and only config is replaced, so the catalogues set above stay in it.
  auto doc = parseJson(readFile(path).value()).value();
  doc["config"] = {{"kefu_url", "https://help.example/"}};
  ASSERT_TRUE(writeFileAtomic(path, dumpJson(doc)));
  EXPECT_EQ(api("GET", "/api/v1/config").body["kefu_url"], "https://help.example/");
}

TEST_F(DevBackendTest, ReleasesPerPlatformAndTheAppsCatalogue) {
  Reply linux = api("GET", "/api/v1/app/version?platform=linux");
  EXPECT_EQ(linux.status, 200);
  EXPECT_TRUE(linux.body["version_code"].is_number_integer());
  // An unknown platform is 404, a missing parameter 400, so a client can tell "no release" from a
  // bad request.
  EXPECT_EQ(api("GET", "/api/v1/app/version?platform=amiga").status, 404);
  EXPECT_EQ(api("GET", "/api/v1/app/version").status, 400);
  // A null release withdraws it: the platform that had one a moment ago now answers 404 like an
  // unknown one.
  backend_->control("/control/release", {{"platform", "linux"}, {"release", nullptr}});
  EXPECT_EQ(api("GET", "/api/v1/app/version?platform=linux").status, 404);
  Reply apps = api("GET", "/api/v1/apps");
  EXPECT_EQ(apps.status, 200);
  EXPECT_TRUE(apps.body["apps"].is_array());
  backend_->control("/control/apps", Json(nullptr));
  EXPECT_TRUE(api("GET", "/api/v1/apps").body.is_null());
  EXPECT_EQ(api("GET", "/api/v1/nothing-here").status, 404);
}

TEST_F(DevBackendTest, RouteServiceAnswersCrossOriginAndKeepsTheChoice) {
  // Browsers send the text "null" as the origin of pages without a real one, such as sandboxed
  // frames. The answer must repeat that text for the page to be allowed to read it.
  Reply info = call(backend_->routePort(), "GET", "/api/route/info", "", "", {{"Origin", "null"}});
  ASSERT_EQ(info.status, 200);
  EXPECT_EQ(info.headers.find("Access-Control-Allow-Origin")->second, "null");
  ASSERT_TRUE(info.body["countries"].is_array());
  EXPECT_EQ(info.body["countries"][0]["status"], "connected");
  // This is a browser's preflight request. call has no branch for OPTIONS; it gets there by
  // falling through its list of methods.
  Reply pre = call(backend_->routePort(), "OPTIONS", "/api/route/info", "", "",
                   {{"Origin", "velmo://app"}, {"Access-Control-Request-Method", "GET"}});
  EXPECT_EQ(pre.status, 204);
  EXPECT_NE(pre.headers.find("Access-Control-Allow-Methods"), pre.headers.end());

  // The region may be given in lower case, and empty client_ip and session_id are accepted. The
  // choice is kept as "JP", which the next request reads back.
  EXPECT_EQ(call(backend_->routePort(), "POST", "/api/route/region",
                 R"({"region":"jp","client_ip":"","session_id":""})").status, 200);
  EXPECT_EQ(call(backend_->routePort(), "GET", "/api/route/info").body["selection"]["country"], "JP");
  EXPECT_EQ(call(backend_->routePort(), "POST", "/api/route/country",
                 R"({"country":"US","server_ip":"192.0.2.7"})").status, 200);
  EXPECT_EQ(call(backend_->routePort(), "GET", "/api/route/info").body["selection"]["server_ip"], "192.0.2.7");
  // The three-letter "USA" is refused, where "jp" above was taken.
  EXPECT_EQ(call(backend_->routePort(), "POST", "/api/route/region", R"({"region":"USA"})").status, 400);
  httplib::SSLClient cli("127.0.0.1", backend_->routePort());
  cli.set_ca_cert_path(backend_->caFile().c_str());
  EXPECT_EQ(cli.Get("/generate_204")->status, 204);
}

TEST_F(DevBackendTest, ForcedAnswersFromTheControlInterface) {
  // times 1 makes the forced answer serve a single request. "down" is not JSON, so the Reply has a
  // null body.
  backend_->control("/control/status", {{"path", "/api/v1/config"}, {"status", 503}, {"body", "down"}, {"times", 1}});
  Reply forced = api("GET", "/api/v1/config");
  EXPECT_EQ(forced.status, 503);
  EXPECT_TRUE(forced.body.is_null());
  EXPECT_EQ(api("GET", "/api/v1/config").status, 200) << "used once";

  // 5 << 20 is 5242880 bytes. The answer must have exactly that size and still parse, so that a
  // client's size limit, not a syntax error, is what stops it.
  backend_->control("/control/status", {{"path", "/api/v1/apps"}, {"oversize_bytes", 5 << 20}});
  httplib::SSLClient cli("127.0.0.1", backend_->apiPort());
  cli.set_ca_cert_path(backend_->caFile().c_str());
  auto big = cli.Get("/api/v1/apps");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->body.size(), size_t(5 << 20));
  EXPECT_TRUE(parseJson(big->body).has_value());

  // No body is given here, so only the status changes. The request carries no token, so its usual
  // 401 body arrives with status 500.
  backend_->control("/control/status", {{"path", "/api/v1/me"}, {"method", "GET"}, {"status", 500}});
  Reply statusOnly = api("GET", "/api/v1/me");
  EXPECT_EQ(statusOnly.status, 500);
  EXPECT_EQ(statusOnly.body["error"], "unauthorized") << "the normal body with the forced status";

  // Drops the requests logged so far, so the log holds just the one that follows.
  backend_->clearRequests();
  api("GET", "/api/v1/announcements");
  Json log = backend_->requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["path"], "/api/v1/announcements");
  // A rule without a path is refused with an error and does not apply to every path.
  EXPECT_EQ(backend_->control("/control/status", {{"status", 200}})["error"], "path must be an absolute path");
}

// The first backend lives in a block of its own so that it has ended before the second opens the
// same folder. What must survive is carried over in ca and token.
TEST(DevBackendRestart, KeepsItsCertificateAndAccounts) {
  TempDir dir;
  std::string ca, token;
  {
    DevBackend first(dir.path("state"));
    ASSERT_TRUE(first.ok());
    ca = readFile(first.caFile()).value();
    // The fixture's helpers talk to the suite's shared backend, so this test builds its clients
    // itself.
    httplib::SSLClient cli("127.0.0.1", first.apiPort());
    cli.set_ca_cert_path(first.caFile().c_str());
    auto r = cli.Post("/api/v1/auth/register", R"({"username":"kim","password":"secret12"})", "application/json");
    ASSERT_TRUE(r);
    token = parseJson(r->body).value().value("token", "");
  }
  DevBackend second(dir.path("state"));
  ASSERT_TRUE(second.ok());
  // The CA text was saved before the restart; equal text means clients that hold the old CA still
  // accept the backend.
  EXPECT_EQ(readFile(second.caFile()).value(), ca);
  httplib::SSLClient cli("127.0.0.1", second.apiPort());
  cli.set_ca_cert_path(second.caFile().c_str());
  auto me = cli.Get("/api/v1/me", {{"Authorization", "Bearer " + token}});
  ASSERT_TRUE(me);
  EXPECT_EQ(me->status, 200);
}

TEST(DevBackendStart, AnOptionWhereTheStateFolderBelongsIsRefusedAndMakesNoFolder) {
  TempDir dir;
  const auto cwd = std::filesystem::current_path();
  // An argument taken for a relative folder name would be created in the current directory, so the
  // test moves to an empty one where it would show. The directory belongs to the whole process,
  // hence the change back before the check and before the folder is removed.
  std::filesystem::current_path(dir.root());
  for (const char* arg : {"--help", "-h", "--demo"}) {
    SCOPED_TRACE(arg);
    DevBackend backend(arg);
    EXPECT_FALSE(backend.ok());
  }
  std::filesystem::current_path(cwd);
  EXPECT_TRUE(dir.names().empty());
}

}  // namespace
}  // namespace velmo
