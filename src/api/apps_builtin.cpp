// The apps catalogue carried inside the program, shown when neither the backend nor the cache
// file can supply one.
#include "api/apps_catalogue.h"

namespace velmo {

std::string_view builtInAppsCatalogue() {
  static constexpr std::string_view kCatalogue = R"json({
  "categories": [
    {
      "slug": "social",
      "name": "社交通讯",
      "sort": 1
    },
    {
      "slug": "browser",
      "name": "浏览器",
      "sort": 2
    },
    {
      "slug": "video",
      "name": "影音娱乐",
      "sort": 3
    },
    {
      "slug": "news",
      "name": "新闻资讯",
      "sort": 4
    },
    {
      "slug": "tools",
      "name": "实用工具",
      "sort": 5
    }
  ],
  "apps": [
    {
      "id": 1,
      "name": "Telegram",
      "package_name": "org.telegram.messenger",
      "icon_url": "",
      "description": "快速安全的即时通讯，支持大群组、频道与多设备同步。",
      "category": "social",
      "download_url": "https://play.google.com/store/apps/details?id=org.telegram.messenger",
      "featured": true,
      "sort": 1
    },
    {
      "id": 2,
      "name": "Chrome",
      "package_name": "com.android.chrome",
      "icon_url": "",
      "description": "谷歌出品的浏览器，快速浏览并在设备之间同步书签与密码。",
      "category": "browser",
      "download_url": "https://play.google.com/store/apps/details?id=com.android.chrome",
      "featured": true,
      "sort": 2
    },
    {
      "id": 3,
      "name": "YouTube",
      "package_name": "com.google.android.youtube",
      "icon_url": "",
      "description": "全球最大的视频平台，观看音乐、纪录片与各类创作者的视频。",
      "category": "video",
      "download_url": "https://play.google.com/store/apps/details?id=com.google.android.youtube",
      "featured": true,
      "sort": 3
    },
    {
      "id": 4,
      "name": "Wikipedia",
      "package_name": "org.wikipedia",
      "icon_url": "",
      "description": "自由的百科全书，随时查阅数百万条多语言词条。",
      "category": "news",
      "download_url": "https://play.google.com/store/apps/details?id=org.wikipedia",
      "featured": true,
      "sort": 4
    },
    {
      "id": 5,
      "name": "WhatsApp",
      "package_name": "com.whatsapp",
      "icon_url": "",
      "description": "端到端加密的消息与通话，与世界各地的亲友保持联系。",
      "category": "social",
      "download_url": "https://play.google.com/store/apps/details?id=com.whatsapp",
      "featured": false,
      "sort": 10
    },
    {
      "id": 6,
      "name": "Signal",
      "package_name": "org.thoughtcrime.securesms",
      "icon_url": "",
      "description": "注重隐私的通讯应用，消息与通话全程加密。",
      "category": "social",
      "download_url": "https://play.google.com/store/apps/details?id=org.thoughtcrime.securesms",
      "featured": false,
      "sort": 11
    },
    {
      "id": 7,
      "name": "Firefox",
      "package_name": "org.mozilla.firefox",
      "icon_url": "",
      "description": "开源独立的浏览器，内置增强型跟踪保护。",
      "category": "browser",
      "download_url": "https://play.google.com/store/apps/details?id=org.mozilla.firefox",
      "featured": false,
      "sort": 20
    },
    {
      "id": 8,
      "name": "X",
      "package_name": "com.twitter.android",
      "icon_url": "",
      "description": "实时了解全球新闻、话题与热门讨论。",
      "category": "news",
      "download_url": "https://play.google.com/store/apps/details?id=com.twitter.android",
      "featured": false,
      "sort": 40
    },
    {
      "id": 9,
      "name": "Google 新闻",
      "package_name": "com.google.android.apps.magazines",
      "icon_url": "",
      "description": "汇集全球媒体报道，按兴趣为你整理头条新闻。",
      "category": "news",
      "download_url": "https://play.google.com/store/apps/details?id=com.google.android.apps.magazines",
      "featured": false,
      "sort": 41
    },
    {
      "id": 10,
      "name": "Google 地图",
      "package_name": "com.google.android.apps.maps",
      "icon_url": "",
      "description": "导航、公交路线与商户信息，出行前查一查。",
      "category": "tools",
      "download_url": "https://play.google.com/store/apps/details?id=com.google.android.apps.maps",
      "featured": false,
      "sort": 50
    },
    {
      "id": 11,
      "name": "Gmail",
      "package_name": "com.google.android.gm",
      "icon_url": "",
      "description": "谷歌邮箱，拦截垃圾邮件并支持多个账号。",
      "category": "tools",
      "download_url": "https://play.google.com/store/apps/details?id=com.google.android.gm",
      "featured": false,
      "sort": 51
    },
    {
      "id": 12,
      "name": "Google 翻译",
      "package_name": "com.google.android.apps.translate",
      "icon_url": "",
      "description": "上百种语言互译，支持拍照、语音与离线翻译。",
      "category": "tools",
      "download_url": "https://play.google.com/store/apps/details?id=com.google.android.apps.translate",
      "featured": false,
      "sort": 52
    }
  ]
})json";
  return kCatalogue;
}

}  // namespace velmo
