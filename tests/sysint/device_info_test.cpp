#include <gtest/gtest.h>

#include "common/files.h"
#include "sysint/device_info.h"
#include "test_support/temp_dir.h"

namespace velmo {
namespace {

TEST(WindowsVersionName, Table) {
  struct Case {
    const char* build;
    const char* display;
    unsigned ubr;
    const char* want;
  } cases[] = {
      {"10240", "22H2", 5, "Windows 10 22H2 (10240.5)"},
      {"9600", "", 0, "Windows (9600.0)"},
      {"22000", "", 194, "Windows 11 (22000.194)"},
      {"22631", "23H2", 4602, "Windows 11 23H2 (22631.4602)"},
      {"26100", "24H2", 1, "Windows 11 24H2 (26100.1)"},
      {"", "", 0, "Windows 10"},
      {"19045", "22H2", 3803, "Windows 10 22H2 (19045.3803)"},
      {"10239", "", 0, "Windows (10239.0)"},
      {"1", "", 0, "Windows (1.0)"},
      {"0", "", 0, "Windows 10 (0.0)"},
      {"abc", "", 7, "Windows 10 (abc.7)"},
      {"", "21H2", 0, "Windows 10 21H2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(windowsVersionName(c.build, c.display, c.ubr), c.want) << c.build;
  }
}

TEST(LocaleTag, Table) {
  struct Case {
    const char* language;
    const char* lcAll;
    const char* lcMessages;
    const char* lang;
    const char* want;
  } cases[] = {
      {nullptr, nullptr, nullptr, "zh_CN.UTF-8", "zh-CN"},
      {"ko_KR:en_US", "en_US.UTF-8", nullptr, "zh_CN.UTF-8", "ko-KR"},
      {"", "de_DE.UTF-8@euro", nullptr, "zh_CN.UTF-8", "de-DE"},
      {nullptr, nullptr, "ja_JP.eucJP", "en_GB.UTF-8", "ja-JP"},
      {nullptr, nullptr, nullptr, "C.UTF-8", ""},
      {nullptr, nullptr, nullptr, "POSIX", ""},
      {nullptr, "C", nullptr, "zh_CN.UTF-8", ""},
      {nullptr, nullptr, nullptr, nullptr, ""},
      {":zh_TW", nullptr, nullptr, nullptr, "zh-TW"},
      {nullptr, nullptr, nullptr, "sr_RS@latin", "sr-RS"},
      {nullptr, nullptr, nullptr, "en", "en"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(localeTag(c.language, c.lcAll, c.lcMessages, c.lang), c.want)
        << (c.language ? c.language : "-") << " " << (c.lang ? c.lang : "-");
  }
}

TEST(OsRelease, PrettyNameAndVersionText) {
  EXPECT_EQ(osReleasePrettyName("NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n"),
            "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(osReleasePrettyName("PRETTY_NAME='Arch Linux'\n"), "Arch Linux");
  EXPECT_EQ(osReleasePrettyName("PRETTY_NAME=Plain\r\n"), "Plain");
  EXPECT_EQ(osReleasePrettyName("PRETTY_NAME=\"Say \\\"hi\\\" \\$x\"\n"), "Say \"hi\" $x");
  EXPECT_EQ(osReleasePrettyName("NAME=x\n"), "");
  EXPECT_EQ(linuxVersionText("Debian GNU/Linux 12 (bookworm)", "6.1.0-18-amd64"),
            "Debian GNU/Linux 12 (bookworm) (6.1.0-18-amd64)");
  EXPECT_EQ(linuxVersionText("", "6.1.0"), "Linux (6.1.0)");
  EXPECT_EQ(linuxVersionText("", ""), "Linux");
}

TEST(OsRelease, RunningSystemIsDescribed) {
  std::string v = windowsVersion();
  EXPECT_FALSE(v.empty());
  EXPECT_EQ(v.back(), ')') << v;  // the kernel release is always known on Linux
  DeviceInfo info = readDeviceInfo();
  EXPECT_EQ(info.version, v);
}

TEST(DmiInfo, ReadsVendorAndProductTrimmed) {
  TempDir dir;
  ASSERT_TRUE(writeFileAtomic(dir.path("sys_vendor"), "LENOVO\n").ok());
  ASSERT_TRUE(writeFileAtomic(dir.path("product_name"), "ThinkPad X13s \n").ok());
  DeviceInfo info = readDmiInfo(dir.root());
  EXPECT_EQ(info.brand, "LENOVO");
  EXPECT_EQ(info.model, "ThinkPad X13s");
  DeviceInfo none = readDmiInfo(dir.path("missing"));
  EXPECT_EQ(none.brand, "");
  EXPECT_EQ(none.model, "");
}

TEST(DeviceInfoLocale, ComesFromTheEnvironment) {
  std::string saved[4];
  const char* names[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
  for (int i = 0; i < 4; ++i) saved[i] = std::getenv(names[i]) ? std::getenv(names[i]) : "";
  ::unsetenv("LANGUAGE");
  ::unsetenv("LC_ALL");
  ::unsetenv("LC_MESSAGES");
  ::setenv("LANG", "zh_CN.UTF-8", 1);
  EXPECT_EQ(readDeviceInfo().locale, "zh-CN");
  for (int i = 0; i < 4; ++i) {
    if (saved[i].empty()) {
      ::unsetenv(names[i]);
    } else {
      ::setenv(names[i], saved[i].c_str(), 1);
    }
  }
}

}  // namespace
}  // namespace velmo
