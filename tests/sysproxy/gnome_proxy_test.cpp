// GNOME's proxy settings through GSettings' keyfile backend: the record mapping, our setting,
// and the user's settings coming back exactly.
#include "common/files.h"
#include "file_writes.h"
#include "sysproxy/gnome_proxy.h"
#include "sysproxy/proxy_backup.h"
#include "sysproxy/sysproxy.h"
#include "sysproxy_env.h"

namespace velmo::test {
namespace {

class GnomeProxyTest : public SysproxyTest {};

TEST_F(GnomeProxyTest, Available) { EXPECT_TRUE(gnome_proxy::available()); }

TEST_F(GnomeProxyTest, ReadsEachModeAsARecord) {
  struct Case {
    const char* name;
    GnomeState state;
    connProxy want;
  };
  GnomeState autoUrl;
  autoUrl.mode = "auto";
  autoUrl.autoconfigUrl = "http://wpad/wpad.dat";
  GnomeState autoDetect;
  autoDetect.mode = "auto";
  GnomeState separate;
  separate.useSameProxy = false;
  separate.ignoreHosts = {};
  GnomeState noneWithHosts;
  noneWithHosts.http = {"kept.corp", 8080};
  noneWithHosts.socks = {"", 1080};
  Case cases[] = {
      {"defaults", GnomeState{}, {"", 1, "", "localhost;127.0.0.0/8;::1", ""}},
      {"manual", manualUser(),
       {"", 3, "http=proxy.corp:3128;https=secure.corp:3129;socks=socks.corp:1080", "*.corp;intranet;10.0.0.0/8",
        "http://wpad.corp/proxy.pac"}},
      {"auto with URL", autoUrl, {"", 5, "", "localhost;127.0.0.0/8;::1", "http://wpad/wpad.dat"}},
      {"auto-detect", autoDetect, {"", 9, "", "localhost;127.0.0.0/8;::1", ""}},
      {"separate protocols", separate, {"", 1 | kProxyTypeSeparateProtocols, "", "", ""}},
      {"none keeps endpoints", noneWithHosts, {"", 1, "http=kept.corp:8080;socks=:1080", "localhost;127.0.0.0/8;::1", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetGnome();
    writeGnome(c.state);
    Result<connProxy> got = gnome_proxy::read();
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(*got, c.want);
  }
}

TEST_F(GnomeProxyTest, OurSettingIsWrittenInGnomeFormAndReadBackAsOurs) {
  connProxy ours{"", 3, ourProxyServer(18080, 11080), kOurProxyBypass, ""};
  ASSERT_TRUE(gnome_proxy::write(ours).ok());
  GnomeState st = readGnome();
  EXPECT_EQ(st.mode, "manual");
  EXPECT_FALSE(st.useSameProxy);
  EXPECT_EQ(st.autoconfigUrl, "");
  EXPECT_EQ(st.http, (GnomeEndpoint{"127.0.0.1", 18080}));
  EXPECT_EQ(st.https, (GnomeEndpoint{"127.0.0.1", 18080}));
  EXPECT_EQ(st.socks, (GnomeEndpoint{"127.0.0.1", 11080}));
  EXPECT_EQ(st.ignoreHosts, (std::vector<std::string>{"localhost", "127.0.0.0/8", "10.0.0.0/8", "172.16.0.0/12",
                                                       "192.168.0.0/16", "169.254.0.0/16", "::1", "fc00::/7",
                                                       "fe80::/10"}));
  Result<connProxy> back = gnome_proxy::read();
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, ours);
  EXPECT_TRUE(isOurProxy(*back));
}

TEST_F(GnomeProxyTest, UserSettingsRoundTripExactly) {
  std::vector<GnomeState> states;
  states.push_back(GnomeState{});
  states.push_back(manualUser());
  GnomeState s = manualUser();
  s.useSameProxy = false;
  s.ignoreHosts = {};
  states.push_back(s);
  s = GnomeState{};
  s.mode = "auto";
  s.http = {"", 3128};      // a port kept without a host
  s.https = {"::1", 8443};  // IPv6 without brackets
  s.socks = {"[fe80::1]", 0};
  s.ignoreHosts = {"", "a"};
  states.push_back(s);
  s = GnomeState{};
  s.mode = "auto";
  s.autoconfigUrl = "file:///etc/proxy.pac";
  s.ignoreHosts = {"localhost", "127.0.0.0/8", "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16",
                   "::1", "fc00::/7", "fe80::/10"};
  states.push_back(s);

  connProxy ours{"", 3, ourProxyServer(1, 2), kOurProxyBypass, ""};
  for (const GnomeState& user : states) {
    SCOPED_TRACE(::testing::PrintToString(user));
    resetGnome();
    writeGnome(user);
    Result<connProxy> rec = gnome_proxy::read();
    ASSERT_TRUE(rec.ok());
    ASSERT_TRUE(gnome_proxy::write(ours).ok());
    ASSERT_NE(readGnome(), user);
    ASSERT_TRUE(gnome_proxy::write(*rec).ok());
    EXPECT_EQ(readGnome(), user);
    EXPECT_EQ(readGnomeFromFile(), user);
  }
}

TEST_F(GnomeProxyTest, EnableAndRestoreThroughThePolicyLayer) {
  writeGnome(manualUser());
  ASSERT_TRUE(enableSystemProxy(18080, 11080).ok());
  auto saved = readProxyBackup();
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->Conns.size(), 1u);  // no KDE here
  EXPECT_EQ(saved->Conns[0].Server, "http=proxy.corp:3128;https=secure.corp:3129;socks=socks.corp:1080");
  EXPECT_EQ(readGnome().http, (GnomeEndpoint{"127.0.0.1", 18080}));
  EXPECT_TRUE(fileExists(runOnceEntry()));

  ASSERT_TRUE(restoreSystemProxy().ok());
  EXPECT_EQ(readGnome(), manualUser());
  EXPECT_FALSE(hasProxyBackup());
  EXPECT_FALSE(fileExists(runOnceEntry()));
}

TEST_F(GnomeProxyTest, EachRecordReachesTheFileInOneWrite) {
  // The record spans four schemas. Another program reading the file, or a crash between two
  // writes, must see the user's record or ours, never the http group switched and the mode not.
  writeGnome(manualUser());
  FileWrites writes(keyfilePath());
  ASSERT_GE(writes.take(), 0);
  ASSERT_TRUE(enableSystemProxy(18080, 11080).ok());
  EXPECT_EQ(writes.take(), 1);
  EXPECT_TRUE(isOurProxy(*gnome_proxy::read()));
  ASSERT_TRUE(restoreSystemProxy().ok());
  EXPECT_EQ(writes.take(), 1);
  EXPECT_EQ(readGnomeFromFile(), manualUser());
}

TEST_F(GnomeProxyTest, AValueTheSchemaRefusesChangesNothing) {
  writeGnome(manualUser());
  const std::string before = readText(keyfilePath());
  const connProxy bad[] = {
      {"", 3, "http=ok.corp:3128;socks=\xff\xfe:1080", "", ""},  // a host that is not UTF-8
      {"", 3, "http=ok.corp:3128", "a;\xc3", ""},                    // an exception that is not UTF-8
      {"", 5, "http=ok.corp:3128", "", "http://\xe2\x82/pac"},       // an auto-config URL likewise
  };
  for (const connProxy& p : bad) {
    SCOPED_TRACE(p.Server + " " + p.Bypass + " " + p.AutoConf);
    EXPECT_FALSE(gnome_proxy::write(p).ok());
    EXPECT_EQ(readText(keyfilePath()), before);
    EXPECT_EQ(readGnome(), manualUser());
  }
}

TEST_F(GnomeProxyTest, UserSwitchToNoneMeanwhileIsKept) {
  writeGnome(manualUser());
  ASSERT_TRUE(enableSystemProxy(18080, 11080).ok());
  GnomeState changed = readGnome();
  changed.mode = "none";  // the user turned the proxy off; the hosts still name us
  writeGnome(changed);
  ASSERT_TRUE(restoreSystemProxy().ok());
  EXPECT_EQ(readGnome(), changed);
}

}  // namespace
}  // namespace velmo::test
