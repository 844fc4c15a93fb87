// KDE's kioslaverc as a further connection: its forms, the rest of the file kept, silent failures.
#include <sys/stat.h>

#include <filesystem>

#include "common/files.h"
#include "sysproxy/kconfig_file.h"
#include "sysproxy/kde_proxy.h"
#include "sysproxy/proxy_backup.h"
#include "sysproxy/sysproxy.h"
#include "sysproxy_env.h"

namespace velmo::test {
namespace {

const char* kUserFile =
    "# written by hand\n"
    "[Cache]\n"
    "CacheSize=5120\n"
    "\n"
    "[Proxy Settings]\n"
    "NoProxyFor=*.corp,intranet, 10.0.0.0/8\n"
    "Proxy Config Script=http://wpad.corp/proxy.pac\n"
    "ProxyType=1\n"
    "ReversedException=false\n"
    "ftpProxy=http://ftp.corp 2121\n"
    "httpProxy=http://proxy.corp 3128\n"
    "httpsProxy=http://secure.corp 3129\n"
    "socksProxy=socks://socks.corp 1080\n"
    "\n"
    "[Proxy Settings][Subgroup]\n"
    "httpProxy=untouched\n"
    "\n"
    "[UserAgent]\n"
    "SendUserAgent=true\n";

class KdeProxyTest : public SysproxyTest {};

TEST(KConfigFile, EditsOnlyItsKey) {
  KConfigFile f = KConfigFile::parse("a=1\n[G]\n# c\nk[$e]=old\nx= spaced \n\n[H]\nk=h\n");
  EXPECT_EQ(f.get("G", "k"), "old");
  EXPECT_EQ(f.get("G", "x"), "spaced");
  EXPECT_EQ(f.get("H", "k"), "h");
  EXPECT_EQ(f.get("G", "missing"), std::nullopt);
  f.set("G", "k", "new");
  f.set("G", "y", " lead\\ and trail ");
  f.set("N", "z", "1");
  EXPECT_EQ(f.text(), "a=1\n[G]\n# c\nk[$e]=new\nx= spaced \ny=\\slead\\\\ and trail\\s\n\n[H]\nk=h\n\n[N]\nz=1\n");
  EXPECT_EQ(KConfigFile::parse(f.text()).get("G", "y"), " lead\\ and trail ");
}

TEST_F(KdeProxyTest, ReadsKdeFormsAsARecord) {
  struct Case {
    std::string file;
    connProxy want;
  } cases[] = {
      {kUserFile,
       {"", 3, "http=proxy.corp:3128;https=secure.corp:3129;socks=socks.corp:1080", "*.corp;intranet; 10.0.0.0/8",
        "http://wpad.corp/proxy.pac"}},
      {"", {"", 1, "", "", ""}},
      {"[Proxy Settings]\nProxyType=2\nProxy Config Script=http://p/x.pac\n", {"", 5, "", "", "http://p/x.pac"}},
      {"[Proxy Settings]\nProxyType=3\n", {"", 9, "", "", ""}},
      {"[Proxy Settings]\nProxyType=4\nhttpProxy=HTTP_PROXY\n",
       {"", 1 | kProxyTypeEnvironment, "http=HTTP_PROXY", "", ""}},
      {"[Proxy Settings]\nProxyType=1\nhttpProxy=proxy:8080\nsocksProxy=socks5://s 1080\nReversedException=true\n",
       {"", 3 | kProxyTypeReversedBypass, "http=proxy:8080;socks=socks5://s:1080", "", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    writeText(kioslavercPath(), c.file);
    Result<connProxy> got = kde_proxy::read();
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(*got, c.want);
  }
}

TEST_F(KdeProxyTest, OurSettingIsWrittenInKdeFormAndKeepsTheRest) {
  writeText(kioslavercPath(), kUserFile);
  ::chmod(kioslavercPath().c_str(), 0644);
  connProxy ours{"", 3, ourProxyServer(18080, 11080), kOurProxyBypass, ""};
  ASSERT_TRUE(kde_proxy::write(ours).ok());
  EXPECT_EQ(readText(kioslavercPath()),
            "# written by hand\n"
            "[Cache]\n"
            "CacheSize=5120\n"
            "\n"
            "[Proxy Settings]\n"
            "NoProxyFor=localhost,127.0.0.0/8,10.0.0.0/8,172.16.0.0/12,192.168.0.0/16,169.254.0.0/16,::1,"
            "fc00::/7,fe80::/10\n"
            "Proxy Config Script=\n"
            "ProxyType=1\n"
            "ReversedException=false\n"
            "ftpProxy=http://ftp.corp 2121\n"
            "httpProxy=http://127.0.0.1 18080\n"
            "httpsProxy=http://127.0.0.1 18080\n"
            "socksProxy=socks://127.0.0.1 11080\n"
            "\n"
            "[Proxy Settings][Subgroup]\n"
            "httpProxy=untouched\n"
            "\n"
            "[UserAgent]\n"
            "SendUserAgent=true\n");
  struct stat st{};
  ASSERT_EQ(::stat(kioslavercPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  Result<connProxy> back = kde_proxy::read();
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, ours);
}

TEST_F(KdeProxyTest, UserFilesComeBackAfterOurSetting) {
  // Files with the keys KDE's settings page writes come back byte for byte; a key that had to be
  // added for our setting stays, holding KDE's default value.
  struct Case {
    std::string file;
    bool sameBytes;
  } cases[] = {
      {kUserFile, true},
      {"[Proxy Settings]\nProxyType=4\nhttpProxy=http_proxy\nhttpsProxy=https_proxy\nsocksProxy=\n"
       "ReversedException=true\nNoProxyFor=a,b\nProxy Config Script=\n",
       true},
      {"[General]\nx=1\n", false},
      {"[Proxy Settings]\nProxyType=2\nProxy Config Script=file:///etc/p.pac\nNoProxyFor=\n", false},
  };
  connProxy ours{"", 3, ourProxyServer(1, 2), kOurProxyBypass, ""};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    writeText(kioslavercPath(), c.file);
    Result<connProxy> rec = kde_proxy::read();
    ASSERT_TRUE(rec.ok());
    ASSERT_TRUE(kde_proxy::write(ours).ok());
    ASSERT_NE(readText(kioslavercPath()), c.file);
    ASSERT_TRUE(kde_proxy::write(*rec).ok());
    if (c.sameBytes) {
      EXPECT_EQ(readText(kioslavercPath()), c.file);
    }
    Result<connProxy> back = kde_proxy::read();
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, *rec);
    if (c.file.starts_with("[General]")) {
      EXPECT_TRUE(readText(kioslavercPath()).starts_with(c.file));
    }
  }
}

TEST_F(KdeProxyTest, PresentWhenTheFileExistsOrTheDesktopIsKde) {
  EXPECT_FALSE(kde_proxy::present());
  ::setenv("XDG_CURRENT_DESKTOP", "ubuntu:GNOME", 1);
  EXPECT_FALSE(kde_proxy::present());
  ::setenv("XDG_CURRENT_DESKTOP", "KDE", 1);
  EXPECT_TRUE(kde_proxy::present());
  ::unsetenv("XDG_CURRENT_DESKTOP");
  writeText(kioslavercPath(), "");
  EXPECT_TRUE(kde_proxy::present());
}

TEST_F(KdeProxyTest, BothDesktopsAreSetAndRestored) {
  GnomeState gnome;
  gnome.mode = "auto";
  gnome.autoconfigUrl = "http://wpad/wpad.dat";
  writeGnome(gnome);
  writeText(kioslavercPath(), kUserFile);

  ASSERT_TRUE(enableSystemProxy(18080, 11080).ok());
  auto saved = readProxyBackup();
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->Conns.size(), 2u);
  EXPECT_EQ(saved->Conns[0].Conn, "");
  EXPECT_EQ(saved->Conns[0].Flags, 5u);
  EXPECT_EQ(saved->Conns[1].Conn, "kde");
  EXPECT_EQ(saved->Conns[1].Server, "http=proxy.corp:3128;https=secure.corp:3129;socks=socks.corp:1080");
  EXPECT_NE(readText(kioslavercPath()).find("httpProxy=http://127.0.0.1 18080\n"), std::string::npos);
  EXPECT_EQ(readGnome().mode, "manual");

  ASSERT_TRUE(restoreSystemProxy().ok());
  EXPECT_EQ(readText(kioslavercPath()), kUserFile);
  EXPECT_EQ(readGnome(), gnome);
}

TEST_F(KdeProxyTest, KeysAddedForOurSettingGoBackToKdeDefaults) {
  writeText(kioslavercPath(), "[Proxy Settings]\nProxyType=0\n");
  ASSERT_TRUE(enableSystemProxy(1000, 2000).ok());
  ASSERT_TRUE(restoreSystemProxy().ok());
  EXPECT_EQ(readText(kioslavercPath()),
            "[Proxy Settings]\nProxyType=0\nhttpProxy=\nhttpsProxy=\nsocksProxy=\nNoProxyFor=\n");
  Result<connProxy> back = kde_proxy::read();
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, (connProxy{"", 1, "", "", ""}));
}

TEST_F(KdeProxyTest, KdeFailuresAreSilent) {
  // kioslaverc is a folder: KDE cannot be read or written, GNOME still is.
  std::filesystem::create_directory(kioslavercPath());
  GnomeState gnome;
  writeGnome(gnome);
  EXPECT_TRUE(enableSystemProxy(1000, 2000).ok());
  EXPECT_EQ(readGnome().mode, "manual");
  EXPECT_TRUE(restoreSystemProxy().ok());
  EXPECT_EQ(readGnome(), gnome);
  std::filesystem::remove(kioslavercPath());
}

TEST_F(KdeProxyTest, NewFileGetsOnlyTheKeysItNeeds) {
  ::setenv("XDG_CURRENT_DESKTOP", "KDE", 1);
  connProxy ours{"", 3, ourProxyServer(1, 2), kOurProxyBypass, ""};
  ASSERT_TRUE(kde_proxy::write(ours).ok());
  EXPECT_EQ(readText(kioslavercPath()),
            "[Proxy Settings]\n"
            "ProxyType=1\n"
            "httpProxy=http://127.0.0.1 1\n"
            "httpsProxy=http://127.0.0.1 1\n"
            "socksProxy=socks://127.0.0.1 2\n"
            "NoProxyFor=localhost,127.0.0.0/8,10.0.0.0/8,172.16.0.0/12,192.168.0.0/16,169.254.0.0/16,::1,"
            "fc00::/7,fe80::/10\n");
  ASSERT_TRUE(kde_proxy::write(connProxy{"", 1, "", "", ""}).ok());
  EXPECT_EQ(kde_proxy::read()->Flags, 1u);
}

}  // namespace
}  // namespace velmo::test
