// The pure pieces: server text, bypass lists, the backup file's form and place.
#include <sys/stat.h>

#include "common/files.h"
#include "sysproxy/bypass_list.h"
#include "sysproxy/proxy_backup.h"
#include "sysproxy/server_text.h"
#include "sysproxy/sysproxy.h"
#include "sysproxy_env.h"

namespace velmo::test {
namespace {

TEST(ServerText, SplitsAndBuildsTheThreeEndpoints) {
  struct Case {
    std::string text;
    ProxyServers servers;
    std::string rebuilt;  // empty: same as text
  } cases[] = {
      {"", {}, ""},
      {"http=h:1;https=s:2;socks=k:3", {ProxyEndpoint{"h", 1}, ProxyEndpoint{"s", 2}, ProxyEndpoint{"k", 3}}, ""},
      {"socks=k:3;http=h:1", {ProxyEndpoint{"h", 1}, std::nullopt, ProxyEndpoint{"k", 3}}, "http=h:1;socks=k:3"},
      {"http=::1:8080", {ProxyEndpoint{"::1", 8080}, std::nullopt, std::nullopt}, ""},
      {"http=[fe80::1]:3128", {ProxyEndpoint{"[fe80::1]", 3128}, std::nullopt, std::nullopt}, ""},
      {"http=proxy", {ProxyEndpoint{"proxy", std::nullopt}, std::nullopt, std::nullopt}, ""},
      {"http=:0", {ProxyEndpoint{"", 0}, std::nullopt, std::nullopt}, ""},
      {"http=h:99999", {ProxyEndpoint{"h:99999", std::nullopt}, std::nullopt, std::nullopt}, ""},
      {"proxy:8080", {ProxyEndpoint{"proxy", 8080}, ProxyEndpoint{"proxy", 8080}, std::nullopt},
       "http=proxy:8080;https=proxy:8080"},
      {"ftp=f:21;;http=h:1;", {ProxyEndpoint{"h", 1}, std::nullopt, std::nullopt}, "http=h:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ProxyServers got = parseServerText(c.text);
    EXPECT_EQ(got, c.servers);
    EXPECT_EQ(buildServerText(got), c.rebuilt.empty() ? c.text : c.rebuilt);
  }
}

TEST(BypassList, OurListMapsToTheDesktopRanges) {
  EXPECT_EQ(std::string(kOurProxyBypass).size(), 238u);
  EXPECT_EQ(bypassToHosts(kOurProxyBypass), ourBypassHosts());
  EXPECT_EQ(hostsToBypass(ourBypassHosts()), kOurProxyBypass);
  EXPECT_EQ(ourBypassHosts(), (std::vector<std::string>{"localhost", "127.0.0.0/8", "10.0.0.0/8", "172.16.0.0/12",
                                                         "192.168.0.0/16", "169.254.0.0/16", "::1", "fc00::/7",
                                                         "fe80::/10"}));
}

TEST(BypassList, OtherListsRoundTrip) {
  const std::vector<std::string> lists[] = {{}, {"a"}, {"a", "", "b"}, {"*.corp", " spaced ", "10.0.0.0/8"}};
  for (const auto& l : lists) EXPECT_EQ(bypassToHosts(hostsToBypass(l)), l);
}

class BackupFileTest : public SysproxyTest {};

TEST_F(BackupFileTest, WrittenWithTwoSpacesAllKeysAndMode0600) {
  proxyBackup b;
  b.Conns.push_back(connProxy{"", 1, "", "", ""});
  b.Conns.push_back(connProxy{"kde", 3, "http=h:1", "<local>;*.corp", "http://x/p.pac?a&b"});
  ASSERT_TRUE(writeProxyBackup(b).ok());
  EXPECT_EQ(readText(backupPath()),
            "{\n"
            "  \"conns\": [\n"
            "    {\n"
            "      \"conn\": \"\",\n"
            "      \"flags\": 1,\n"
            "      \"server\": \"\",\n"
            "      \"bypass\": \"\",\n"
            "      \"auto_config_url\": \"\"\n"
            "    },\n"
            "    {\n"
            "      \"conn\": \"kde\",\n"
            "      \"flags\": 3,\n"
            "      \"server\": \"http=h:1\",\n"
            "      \"bypass\": \"\\u003clocal\\u003e;*.corp\",\n"
            "      \"auto_config_url\": \"http://x/p.pac?a\\u0026b\"\n"
            "    }\n"
            "  ]\n"
            "}");
  struct stat st{};
  ASSERT_EQ(::stat(backupPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = readProxyBackup();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Conns, b.Conns);
  EXPECT_TRUE(hasProxyBackup());
}

TEST_F(BackupFileTest, MissingKeysReadAsEmpty) {
  auto b = decodeProxyBackup(R"({"conns": [{"conn": "x"}, {}]})");
  ASSERT_TRUE(b);
  ASSERT_EQ(b->Conns.size(), 2u);
  EXPECT_EQ(b->Conns[0], (connProxy{"x", 0, "", "", ""}));
  EXPECT_EQ(b->Conns[1], connProxy{});
  auto empty = decodeProxyBackup("{}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Conns.empty());
}

TEST_F(BackupFileTest, PathFollowsTheDataFolderRuleAndCreatesNothing) {
  struct Case {
    const char* localAppData;
    const char* xdgDataHome;
    const char* home;
    std::string want;
  } cases[] = {
      {"/la", "/xd", "/h", "/la/Velmo/proxy_backup.json"},
      {"", "/xd", "/h", "/xd/Velmo/proxy_backup.json"},
      {"relative", "/xd", "/h", "/xd/Velmo/proxy_backup.json"},
      {nullptr, nullptr, "/h", "/h/.local/share/Velmo/proxy_backup.json"},
      {nullptr, "rel", "/h/", "/h/.local/share/Velmo/proxy_backup.json"},
      {nullptr, nullptr, nullptr, ""},
  };
  std::string home = std::getenv("HOME");
  auto setOrUnset = [](const char* name, const char* v) {
    if (v) ::setenv(name, v, 1);
    else ::unsetenv(name);
  };
  for (const Case& c : cases) {
    setOrUnset("LOCALAPPDATA", c.localAppData);
    setOrUnset("XDG_DATA_HOME", c.xdgDataHome);
    setOrUnset("HOME", c.home);
    EXPECT_EQ(proxyBackupPath(), c.want);
  }
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("XDG_DATA_HOME");
  ::setenv("LOCALAPPDATA", data_.path("fresh").c_str(), 1);
  EXPECT_EQ(proxyBackupPath(), data_.path("fresh") + "/Velmo/proxy_backup.json");
  EXPECT_FALSE(hasProxyBackup());
  EXPECT_FALSE(fileExists(data_.path("fresh")));
}

}  // namespace
}  // namespace velmo::test
