// The policy layer over a store held in memory: backup, restore, recovery and their failures.
#include <sys/stat.h>

#include <memory>

#include "common/files.h"
#include "fake_proxy_store.h"
#include "sysproxy/proxy_backup.h"
#include "sysproxy/sysproxy.h"
#include "sysproxy_env.h"

namespace velmo::test {
namespace {

const connProxy kUserManual{"", 3, "http=proxy.corp:3128;https=proxy.corp:3129;socks=socks.corp:1080",
                            "*.corp;<local>", "http://wpad.corp/proxy.pac"};

connProxy named(connProxy p, const std::string& name) {
  p.Conn = name;
  return p;
}

connProxy direct(const std::string& name) { return connProxy{name, 1, "", "", ""}; }

connProxy ours(const std::string& name, int http, int socks) {
  return connProxy{name, 3, ourProxyServer(http, socks), kOurProxyBypass, ""};
}

class PolicyTest : public SysproxyTest {
 protected:
  void SetUp() override {
    SysproxyTest::SetUp();
    store_ = std::make_shared<FakeProxyStore>();
    setProxyStore(store_);
  }
  std::optional<proxyBackup> backup() { return decodeProxyBackup(readText(backupPath())); }

  std::shared_ptr<FakeProxyStore> store_;
};

TEST_F(PolicyTest, EnableSavesEveryConnectionAndSetsOurs) {
  store_->names = {"vpn1", "vpn2"};
  store_->conns[""] = kUserManual;
  store_->conns["vpn1"] = direct("vpn1");
  store_->conns["vpn2"] = connProxy{"vpn2", 9, "", "", ""};

  ASSERT_TRUE(enableSystemProxy(18080, 11080).ok());

  auto saved = backup();
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->Conns.size(), 3u);
  EXPECT_EQ(saved->Conns[0], kUserManual);
  EXPECT_EQ(saved->Conns[1], direct("vpn1"));
  EXPECT_EQ(saved->Conns[2], (connProxy{"vpn2", 9, "", "", ""}));
  for (const std::string name : {"", "vpn1", "vpn2"}) {
    EXPECT_EQ(store_->conns[name], ours(name, 18080, 11080)) << name;
  }
  EXPECT_EQ(store_->conns[""].Server, "http=127.0.0.1:18080;https=127.0.0.1:18080;socks=127.0.0.1:11080");
  EXPECT_EQ(store_->notifications, 1);
  EXPECT_TRUE(fileExists(runOnceEntry()));
  struct stat st{};
  ASSERT_EQ(::stat(backupPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(PolicyTest, StaleSettingOfOursWithoutBackupIsSavedAsDirect) {
  store_->conns[""] = ours("", 1111, 2222);
  ASSERT_TRUE(enableSystemProxy(3333, 4444).ok());
  auto saved = backup();
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->Conns.size(), 1u);
  EXPECT_EQ(saved->Conns[0], direct(""));

  ASSERT_TRUE(restoreSystemProxy().ok());
  EXPECT_EQ(store_->conns[""], direct(""));
}

TEST_F(PolicyTest, EnablingTwiceKeepsTheFirstBackup) {
  store_->conns[""] = kUserManual;
  ASSERT_TRUE(enableSystemProxy(1000, 2000).ok());
  std::string first = readText(backupPath());
  ASSERT_TRUE(enableSystemProxy(3000, 4000).ok());
  EXPECT_EQ(readText(backupPath()), first);
  EXPECT_EQ(store_->conns[""], ours("", 3000, 4000));

  ASSERT_TRUE(restoreSystemProxy().ok());
  EXPECT_EQ(store_->conns[""], kUserManual);
  EXPECT_FALSE(fileExists(backupPath()));
  EXPECT_FALSE(fileExists(runOnceEntry()));
}

TEST_F(PolicyTest, ConnectionSwitchedMeanwhileIsLeftAlone) {
  store_->names = {"vpn1", "vpn2"};
  store_->conns[""] = direct("");
  store_->conns["vpn1"] = named(kUserManual, "vpn1");
  store_->conns["vpn2"] = direct("vpn2");
  ASSERT_TRUE(enableSystemProxy(1000, 2000).ok());

  const connProxy switched{"vpn1", 3, "http=other:8080;socks=other:1080", "", ""};
  store_->conns["vpn1"] = switched;
  store_->writes.clear();
  ASSERT_TRUE(restoreSystemProxy().ok());

  EXPECT_EQ(store_->conns[""], direct(""));
  EXPECT_EQ(store_->conns["vpn1"], switched);
  EXPECT_EQ(store_->conns["vpn2"], direct("vpn2"));
  EXPECT_EQ(store_->writes, (std::vector<std::string>{"", "vpn2"}));
}

TEST_F(PolicyTest, RestoreLeavesSettingsThatAreNotOurs) {
  // Each of these is what the user may have put in place since; none is ours.
  const connProxy foreign[] = {
      {"", 3, "http=127.0.0.1:1000;https=127.0.0.1:1000", kOurProxyBypass, ""},  // no local SOCKS
      {"", 1, ourProxyServer(1000, 2000), kOurProxyBypass, ""},                  // proxy bit clear
      {"", 9, ourProxyServer(1000, 2000), "", ""},                               // auto-detect
      {"", 3, "https=127.0.0.1:1000;http=127.0.0.1:1000;socks=127.0.0.1:2000", "", ""},
      {"", 3, "http=127.0.0.2:1000;socks=127.0.0.1:2000", "", ""},
      {"", 3, "socks=127.0.0.1:2000;http=127.0.0.1:1000", "", ""},
  };
  for (const connProxy& f : foreign) {
    SCOPED_TRACE(f.Server + " flags " + std::to_string(f.Flags));
    EXPECT_FALSE(isOurProxy(f));
    store_->conns[""] = kUserManual;
    ASSERT_TRUE(enableSystemProxy(1000, 2000).ok());
    store_->conns[""] = f;
    store_->writes.clear();
    ASSERT_TRUE(restoreSystemProxy().ok());
    EXPECT_EQ(store_->conns[""], f);
    EXPECT_TRUE(store_->writes.empty());
    EXPECT_FALSE(fileExists(backupPath()));
  }
}

TEST_F(PolicyTest, OurSettingIsRecognisedWhateverThePortsOrBypass) {
  EXPECT_TRUE(isOurProxy(ours("", 1, 2)));
  EXPECT_TRUE(isOurProxy(connProxy{"", 2, "http=127.0.0.1:9;https=x:1;socks=127.0.0.1:7", "", "http://pac"}));
  EXPECT_TRUE(isOurProxy(connProxy{"", 0xFF, "http=127.0.0.1:;socks=127.0.0.1:", "", ""}));
}

TEST_F(PolicyTest, HttpsEntryCarriesTheHttpPort) {
  EXPECT_EQ(ourProxyServer(8118, 1080), "http=127.0.0.1:8118;https=127.0.0.1:8118;socks=127.0.0.1:1080");
  store_->conns[""] = direct("");
  ASSERT_TRUE(enableSystemProxy(40001, 40002).ok());
  EXPECT_EQ(store_->conns[""].Server, "http=127.0.0.1:40001;https=127.0.0.1:40001;socks=127.0.0.1:40002");
  EXPECT_EQ(store_->conns[""].AutoConf, "");
  EXPECT_EQ(store_->conns[""].Flags, 3u);
}

TEST_F(PolicyTest, StartWithoutBackupAndForeignSettingsChangesNothing) {
  store_->names = {"vpn1"};
  store_->conns[""] = kUserManual;
  store_->conns["vpn1"] = ours("vpn1", 1, 2);  // only the default connection decides
  recoverSystemProxy();
  EXPECT_TRUE(store_->writes.empty());
  EXPECT_EQ(store_->notifications, 0);
  EXPECT_EQ(store_->conns[""], kUserManual);
}

TEST_F(PolicyTest, StartWithoutBackupAndOurSettingSetsEveryOursToDirect) {
  store_->names = {"vpn1", "vpn2"};
  store_->conns[""] = ours("", 1, 2);
  store_->conns["vpn1"] = ours("vpn1", 1, 2);
  store_->conns["vpn2"] = kUserManual;
  setRunOnceCleanup(true);
  recoverSystemProxy();
  EXPECT_EQ(store_->conns[""], direct(""));
  EXPECT_EQ(store_->conns["vpn1"], direct("vpn1"));
  EXPECT_EQ(store_->conns["vpn2"], kUserManual);
  EXPECT_FALSE(fileExists(runOnceEntry()));
}

TEST_F(PolicyTest, StartWithBackupRestores) {
  store_->conns[""] = kUserManual;
  ASSERT_TRUE(enableSystemProxy(1000, 2000).ok());
  recoverSystemProxy();
  EXPECT_EQ(store_->conns[""], kUserManual);
  EXPECT_FALSE(fileExists(backupPath()));
  EXPECT_FALSE(fileExists(runOnceEntry()));
}

TEST_F(PolicyTest, BadBackupRestoresOursToDirectAndIsDeleted) {
  const std::string bad[] = {
      "",
      "{",
      "not json",
      "[]",
      R"({"conns": {"conn": ""}})",
      R"({"conns": [{"conn": 5, "flags": 3}]})",
      R"({"conns": [{"conn": "", "flags": "3"}]})",
      R"({"conns": [{"conn": "", "flags": -1}]})",
      R"({"conns": [{"conn": "", "flags": 4294967296}]})",
      R"({"conns": [{"conn": "", "flags": 1.5}]})",
      R"({"conns": ["x"]})",
  };
  for (const std::string& text : bad) {
    SCOPED_TRACE(text);
    store_->names = {"vpn1", "vpn2"};
    store_->conns[""] = ours("", 1, 2);
    store_->conns["vpn1"] = named(kUserManual, "vpn1");
    store_->conns["vpn2"] = ours("vpn2", 1, 2);
    writeText(backupPath(), text);
    store_->writes.clear();
    recoverSystemProxy();
    EXPECT_EQ(store_->conns[""], direct(""));
    EXPECT_EQ(store_->conns["vpn1"], named(kUserManual, "vpn1"));
    EXPECT_EQ(store_->conns["vpn2"], direct("vpn2"));
    EXPECT_EQ(store_->writes, (std::vector<std::string>{"", "vpn2"}));
    EXPECT_FALSE(fileExists(backupPath()));
  }
}

TEST_F(PolicyTest, UnreadableBackupCountsAsEmpty) {
  // A folder where the file should be: it exists but cannot be read as a file.
  ASSERT_EQ(::mkdir(backupPath().c_str(), 0700), 0);
  store_->conns[""] = ours("", 1, 2);
  recoverSystemProxy();
  EXPECT_EQ(store_->conns[""], direct(""));
}

TEST_F(PolicyTest, BackupThatCannotBeWrittenStopsEnablingBeforeAnyChange) {
  // "Velmo" is a file, so nothing can be created inside it.
  ::setenv("LOCALAPPDATA", data_.path("blocked").c_str(), 1);
  ASSERT_TRUE(makeDirs(data_.path("blocked")).ok());
  writeText(data_.path("blocked/Velmo"), "x");
  store_->conns[""] = kUserManual;
  Status s = enableSystemProxy(1000, 2000);
  EXPECT_FALSE(s.ok());
  EXPECT_NE(s.error(), "");
  EXPECT_EQ(store_->conns[""], kUserManual);
  EXPECT_TRUE(store_->writes.empty());
  EXPECT_EQ(store_->notifications, 0);
  EXPECT_FALSE(fileExists(runOnceEntry()));
}

TEST_F(PolicyTest, NoDataFolderMeansNoBackupPath) {
  ::unsetenv("LOCALAPPDATA");
  ::unsetenv("XDG_DATA_HOME");
  std::string home = std::getenv("HOME");
  ::unsetenv("HOME");
  EXPECT_EQ(proxyBackupPath(), "");
  EXPECT_FALSE(hasProxyBackup());
  store_->conns[""] = direct("");
  EXPECT_FALSE(enableSystemProxy(1, 2).ok());
  EXPECT_TRUE(store_->writes.empty());
  ::setenv("HOME", home.c_str(), 1);
}

TEST_F(PolicyTest, DefaultConnectionFailureIsReportedAfterSettingTheOthers) {
  store_->names = {"vpn1"};
  store_->conns[""] = kUserManual;
  store_->conns["vpn1"] = direct("vpn1");
  store_->failSet = {""};
  Status s = enableSystemProxy(1000, 2000);
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "set failed");
  EXPECT_EQ(store_->conns["vpn1"], ours("vpn1", 1000, 2000));
  EXPECT_EQ(store_->notifications, 1);
  EXPECT_TRUE(fileExists(backupPath()));
  EXPECT_TRUE(fileExists(runOnceEntry()));
}

TEST_F(PolicyTest, FurtherConnectionFailureIsSilent) {
  store_->names = {"vpn1", "vpn2"};
  store_->conns[""] = direct("");
  store_->conns["vpn1"] = direct("vpn1");
  store_->conns["vpn2"] = direct("vpn2");
  store_->failSet = {"vpn1"};
  EXPECT_TRUE(enableSystemProxy(1000, 2000).ok());
  EXPECT_EQ(store_->conns["vpn2"], ours("vpn2", 1000, 2000));
}

TEST_F(PolicyTest, UnreadableConnectionIsLeftOutOfTheBackupAndSetDirectLater) {
  store_->names = {"vpn1"};
  store_->conns[""] = kUserManual;
  store_->conns["vpn1"] = named(kUserManual, "vpn1");
  store_->failQuery = {"vpn1"};
  ASSERT_TRUE(enableSystemProxy(1000, 2000).ok());
  auto saved = backup();
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->Conns.size(), 1u);
  EXPECT_EQ(saved->Conns[0].Conn, "");

  store_->failQuery.clear();
  ASSERT_TRUE(restoreSystemProxy().ok());
  EXPECT_EQ(store_->conns[""], kUserManual);
  EXPECT_EQ(store_->conns["vpn1"], direct("vpn1"));
}

TEST_F(PolicyTest, ConnectionUnreadableAtRestoreIsSkipped) {
  store_->names = {"vpn1"};
  store_->conns[""] = kUserManual;
  store_->conns["vpn1"] = direct("vpn1");
  ASSERT_TRUE(enableSystemProxy(1000, 2000).ok());
  store_->failQuery = {"vpn1"};
  store_->writes.clear();
  ASSERT_TRUE(restoreSystemProxy().ok());
  EXPECT_EQ(store_->writes, std::vector<std::string>{""});
  EXPECT_EQ(store_->conns["vpn1"], ours("vpn1", 1000, 2000));
}

TEST_F(PolicyTest, ConnectionsAddedOrRemovedSinceEnablingAreHandled) {
  store_->names = {"old"};
  store_->conns[""] = kUserManual;
  store_->conns["old"] = named(kUserManual, "old");
  ASSERT_TRUE(enableSystemProxy(1000, 2000).ok());
  store_->names = {"new"};
  store_->conns.erase("old");
  store_->conns["new"] = ours("new", 1000, 2000);
  ASSERT_TRUE(restoreSystemProxy().ok());
  EXPECT_EQ(store_->conns[""], kUserManual);
  EXPECT_EQ(store_->conns["new"], direct("new"));
  EXPECT_EQ(store_->conns.count("old"), 0u);
}

TEST_F(PolicyTest, LaterBackupRecordWithTheSameNameWins) {
  writeText(backupPath(),
            R"({"conns": [{"conn": "", "flags": 9}, {"conn": "", "flags": 5, "auto_config_url": "http://p/x.pac"}]})");
  store_->conns[""] = ours("", 1, 2);
  ASSERT_TRUE(restoreSystemProxy().ok());
  EXPECT_EQ(store_->conns[""], (connProxy{"", 5, "", "", "http://p/x.pac"}));
}

TEST_F(PolicyTest, RestoreFailuresAreNotReported) {
  store_->conns[""] = kUserManual;
  ASSERT_TRUE(enableSystemProxy(1000, 2000).ok());
  store_->failSet = {""};
  EXPECT_TRUE(restoreSystemProxy().ok());
  EXPECT_FALSE(fileExists(backupPath()));
}

}  // namespace
}  // namespace velmo::test
