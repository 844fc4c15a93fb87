// The helper's pure parts: request parsers, chunked framing, SOCKS5 messages, URLs, the line
// reader, configuration forms and the shadowsocks key schedule.
#include <gtest/gtest.h>

#include "chunked_scanner.h"
#include "helper_config.h"
#include "http_head.h"
#include "line_reader.h"
#include "probe_request.h"
#include "shadowsocks_crypto.h"
#include "socks5_codec.h"
#include "url.h"

namespace velmo::node {
namespace {

TEST(HttpHead, ParsesAbsoluteFormAndHeaders) {
  std::string text = "GET http://example.test:8080/a?b=1 HTTP/1.1\r\nHost: example.test\r\nX-A:  v  \r\n\r\n";
  ASSERT_EQ(findHeadEnd(text), text.size());
  auto req = parseRequestHead(text);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->method, "GET");
  EXPECT_EQ(req->target, "http://example.test:8080/a?b=1");
  EXPECT_EQ(req->minorVersion, 1);
  ASSERT_EQ(req->headers.size(), 2u);
  EXPECT_EQ(req->headers[1].value, "v");
}

TEST(HttpHead, RejectsMalformedHeads) {
  const char* bad[] = {
      "GET\r\n\r\n",
      "GET / HTTP/2.0\r\n\r\n",
      "GET  / HTTP/1.1\r\n\r\n",
      "GET / HTTP/1.1\r\nNo colon\r\n\r\n",
      "GET / HTTP/1.1\r\nBad Name: x\r\n\r\n",
      "GET / HTTP/1.1\r\nA: b\r\n folded\r\n\r\n",
      "G(T / HTTP/1.1\r\n\r\n",
      "GET /\x01 HTTP/1.1\r\n\r\n",
  };
  for (const char* b : bad) EXPECT_FALSE(parseRequestHead(b)) << b;
}

TEST(HttpHead, RequestFramingRefusesAmbiguity) {
  struct Case {
    std::vector<HeaderField> headers;
    std::optional<BodyKind> kind;
    std::uint64_t length;
  } cases[] = {
      {{}, BodyKind::None, 0},
      {{{"Content-Length", "12"}}, BodyKind::Length, 12},
      {{{"Content-Length", "5, 5"}}, BodyKind::Length, 5},
      {{{"Content-Length", "5"}, {"content-length", "6"}}, std::nullopt, 0},
      {{{"Content-Length", "-1"}}, std::nullopt, 0},
      {{{"Transfer-Encoding", "gzip, chunked"}}, BodyKind::Chunked, 0},
      {{{"Transfer-Encoding", "chunked"}, {"Content-Length", "3"}}, std::nullopt, 0},
      {{{"Transfer-Encoding", "gzip"}}, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    RequestHead req;
    req.headers = c.headers;
    auto f = requestFraming(req);
    ASSERT_EQ(f.has_value(), c.kind.has_value());
    if (f) {
      EXPECT_EQ(f->kind, *c.kind);
      EXPECT_EQ(f->length, c.length);
    }
  }
}

TEST(HttpHead, ResponseFramingByStatusAndMethod) {
  ResponseHead r;
  r.status = 200;
  EXPECT_EQ(responseFraming(r, "GET")->kind, BodyKind::UntilClose);
  r.headers = {{"Content-Length", "10"}};
  EXPECT_EQ(responseFraming(r, "GET")->kind, BodyKind::Length);
  EXPECT_EQ(responseFraming(r, "HEAD")->kind, BodyKind::None);
  r.status = 204;
  EXPECT_EQ(responseFraming(r, "GET")->kind, BodyKind::None);
}

TEST(HttpHead, ResponseLengthFieldsAreForwardedUnambiguously) {
  struct Case {
    std::vector<HeaderField> in;
    BodyKind kind;
    std::vector<std::string> out;  // "Name: value" in order
  };
  const Case cases[] = {
      {{{"Content-Length", "5"}, {"Transfer-Encoding", "chunked"}, {"X", "1"}},
       BodyKind::Chunked, {"Transfer-Encoding: chunked", "X: 1"}},
      {{{"Transfer-Encoding", "gzip"}, {"content-length", "5"}}, BodyKind::UntilClose, {"Transfer-Encoding: gzip"}},
      {{{"Content-Length", "5, 5"}, {"X", "1"}}, BodyKind::Length, {"Content-Length: 5", "X: 1"}},
      {{{"X", "1"}, {"Content-Length", "5"}, {"Content-Length", "5"}}, BodyKind::Length, {"X: 1", "Content-Length: 5"}},
      {{{"Content-Length", "0, 0"}}, BodyKind::None, {"Content-Length: 0"}},
      {{{"Content-Length", "7"}}, BodyKind::Length, {"Content-Length: 7"}},
      {{{"X", "1"}}, BodyKind::UntilClose, {"X: 1"}},
  };
  for (const auto& c : cases) {
    ResponseHead r;
    r.status = 200;
    r.headers = c.in;
    auto framing = responseFraming(r, "GET");
    ASSERT_TRUE(framing);
    EXPECT_EQ(framing->kind, c.kind);
    normalizeResponseLength(r.headers, *framing);
    std::vector<std::string> got;
    for (const auto& h : r.headers) got.push_back(h.name + ": " + h.value);
    EXPECT_EQ(got, c.out);
  }
}

TEST(HttpHead, RemovesHopByHopAndConnectionListed) {
  std::vector<HeaderField> h = {{"Connection", "keep-alive, X-Secret"}, {"X-Secret", "1"}, {"Keep-Alive", "5"},
                                {"Proxy-Authorization", "Basic x"},     {"TE", "trailers"}, {"Upgrade", "ws"},
                                {"Transfer-Encoding", "chunked"},       {"Accept", "*/*"}};
  removeHopByHop(h);
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].name, "Transfer-Encoding");
  EXPECT_EQ(h[1].name, "Accept");
}

TEST(HttpHead, SplitsAuthorities) {
  std::string host;
  std::uint16_t port = 0;
  EXPECT_TRUE(splitAuthority("example.test:443", host, port, 0));
  EXPECT_EQ(host, "example.test");
  EXPECT_EQ(port, 443);
  EXPECT_TRUE(splitAuthority("[::1]:8080", host, port, 0));
  EXPECT_EQ(host, "::1");
  EXPECT_EQ(port, 8080);
  EXPECT_TRUE(splitAuthority("example.test", host, port, 80));
  EXPECT_EQ(port, 80);
  for (const char* bad : {"", ":80", "a:0", "a:70000", "a:", "::1:80", "[::1", "a b:1", "u@h:1"})
    EXPECT_FALSE(splitAuthority(bad, host, port, 0)) << bad;
}

TEST(ChunkedScanner, FindsTheEndAcrossPieces) {
  std::string body = "4;ext=1\r\nWiki\r\n5\r\npedia\r\n0\r\nTrailer: x\r\n\r\nNEXT";
  for (std::size_t split = 0; split <= body.size(); ++split) {
    ChunkedScanner s;
    std::size_t used = s.feed(std::string_view(body).substr(0, split));
    if (!s.done()) used += s.feed(std::string_view(body).substr(split));
    EXPECT_TRUE(s.done()) << split;
    EXPECT_EQ(used, body.size() - 4) << split;
  }
}

TEST(ChunkedScanner, RejectsMalformedChunks) {
  for (const char* bad : {"x\r\n", "4\r\nWikiXX", "\r\n", "fffffffffffffffff\r\n"}) {
    ChunkedScanner s;
    s.feed(bad);
    EXPECT_TRUE(s.failed()) << bad;
  }
  ChunkedScanner longLine;
  longLine.feed("1;" + std::string(10000, 'a'));
  EXPECT_TRUE(longLine.failed());
}

TEST(Socks5Codec, GreetingAndRequest) {
  Socks5Greeting g;
  EXPECT_EQ(parseSocks5Greeting(std::string("\x05", 1), g), ParseState::Incomplete);
  EXPECT_EQ(parseSocks5Greeting(std::string("\x05\x02\x02\x00", 4), g), ParseState::Complete);
  EXPECT_TRUE(g.noAuthOffered);
  EXPECT_EQ(parseSocks5Greeting(std::string("\x04\x01\x00", 3), g), ParseState::Invalid);

  Socks5Request r;
  std::string v4("\x05\x01\x00\x01\x7f\x00\x00\x01\x01\xbb", 10);
  ASSERT_EQ(parseSocks5Request(v4, r), ParseState::Complete);
  EXPECT_EQ(r.host, "127.0.0.1");
  EXPECT_EQ(r.port, 443);
  std::string domain = std::string("\x05\x01\x00\x03\x0b", 5) + "example.com" + std::string("\x00\x50", 2);
  ASSERT_EQ(parseSocks5Request(domain, r), ParseState::Complete);
  EXPECT_EQ(r.host, "example.com");
  EXPECT_EQ(r.consumed, domain.size());
  EXPECT_EQ(parseSocks5Request(domain.substr(0, 10), r), ParseState::Incomplete);
  std::string v6 = std::string("\x05\x01\x00\x04", 4) + std::string(15, '\0') + "\x01" + std::string("\x00\x50", 2);
  ASSERT_EQ(parseSocks5Request(v6, r), ParseState::Complete);
  EXPECT_EQ(r.host, "::1");
  ASSERT_EQ(parseSocks5Request(std::string("\x05\x01\x00\x09\x00", 5), r), ParseState::Complete);
  EXPECT_TRUE(r.host.empty());
  EXPECT_EQ(encodeSocksAddress("::1", 80), v6.substr(3));
  EXPECT_EQ(encodeSocksAddress("example.com", 80), domain.substr(3));
}

TEST(Url, ParsesProxyAndCheckUrls) {
  auto u = parseUrl("socks5://us%3Aer:p%40ss@[::1]:1080");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->username, "us:er");
  EXPECT_EQ(u->password, "p@ss");
  EXPECT_EQ(u->host, "::1");
  EXPECT_EQ(u->port, 1080);
  u = parseUrl("https://check.test/generate_204?x#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->port, 443);
  EXPECT_EQ(u->pathAndQuery, "/generate_204?x");
  u = parseUrl("http://user:@h:81");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->username, "user");
  EXPECT_EQ(u->password, "");
  EXPECT_EQ(u->pathAndQuery, "/");
  EXPECT_FALSE(parseUrl("ftp://h/"));
  EXPECT_FALSE(parseUrl("http://"));
  EXPECT_FALSE(parseUrl("http://h:99999/"));
}

TEST(LineReader, SplitsAndDropsOverlongLines) {
  LineReader r(8);
  std::vector<std::string> lines;
  auto on = [&](std::string_view l) { lines.emplace_back(l); };
  r.feed("ab\r\ncd", on);
  r.feed("e\n0123456789abc\nxy\n", on);
  r.feed("tail", on);
  r.finish(on);
  EXPECT_EQ(lines, (std::vector<std::string>{"ab", "cde", "xy", "tail"}));
}

TEST(ProbeRequest, DecodesTheRequestLine) {
  auto r = parseProbeRequest(
      R"({"id":"7","network":{"dns":["1.1.1.1"],"interface":"eth0","ipv4":"10.0.0.2","ipv6":""},)"
      R"("out":{"type":"direct"},"timeout_ms":1500,"url":"https://x/generate_204"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, "7");
  EXPECT_EQ(r->network.device, "eth0");
  EXPECT_EQ(r->network.dns, std::vector<std::string>{"1.1.1.1"});
  EXPECT_EQ(r->timeoutMs, 1500);
  EXPECT_FALSE(parseProbeRequest("not json"));
  EXPECT_FALSE(parseProbeRequest(R"({"url":"x"})"));
  EXPECT_EQ(parseProbeRequest(R"({"id":"1","timeout_ms":999999})")->timeoutMs, kMaxProbeTimeoutMs);
}

TEST(HelperConfig, ReadsBothForms) {
  auto p = parseHelperConfig(R"({"LocalHttpProxyPort":18080,"LocalSocksProxyPort":18081,"EmitBytesTransferred":true,
      "UpstreamProxyUrl":"http://u:p%40@127.0.0.1:3128"})");
  ASSERT_TRUE(p) << p.error();
  EXPECT_TRUE(p->psiphonForm);
  EXPECT_TRUE(p->viaUpstream);
  EXPECT_EQ(p->httpPort, 18080);
  ASSERT_EQ(p->nodes.size(), 1u);
  EXPECT_EQ(p->nodes[0].out.type, OutboundType::Http);
  EXPECT_EQ(p->nodes[0].out.password, "p@");

  auto f = parseHelperConfig(R"({"mode":"free","http_port":1,"socks_port":2,"node":"b","free_nodes":[
      {"id":"a","out":{"type":"shadowsocks","server":"127.0.0.1","server_port":1,"method":"aes-128-gcm","password":"x"}},
      {"id":"v","out":{"type":"vmess","server":"h","server_port":1}},
      {"id":"b","out":{"type":"trojan","server":"h","server_port":443,"password":"p","tls":{"insecure":true}}},
      {"id":"off","enabled":false,"out":{"type":"direct"}}]})");
  ASSERT_TRUE(f) << f.error();
  ASSERT_EQ(f->nodes.size(), 2u);
  EXPECT_EQ(f->nodes[0].id, "b");
  EXPECT_TRUE(f->nodes[0].out.insecure);
  EXPECT_EQ(f->nodes[1].id, "a");
  ASSERT_EQ(f->skipped.size(), 1u);
  EXPECT_NE(f->skipped[0].find("vmess"), std::string::npos);
}

TEST(HelperConfig, RefusesWhatItCannotServe) {
  struct Case {
    const char* text;
    const char* needle;
  } cases[] = {
      {"", "not a JSON object"},
      {"[1]", "not a JSON object"},
      {R"({"a":1})", "neither"},
      {R"({"LocalHttpProxyPort":70000})", "LocalHttpProxyPort"},
      {R"({"LocalHttpProxyPort":1,"UpstreamProxyUrl":"ftp://x"})", "UpstreamProxyUrl"},
      {R"({"mode":"hysteria2","http_port":1,"socks_port":2,"servers":[]})", "hysteria2"},
      {R"({"http_port":1,"socks_port":2,"node":"","servers":[{"uri":"anytls://x@h:1"}]})", "anytls"},
      {R"({"mode":"free","http_port":1,"socks_port":2,"free_nodes":[]})", "free_nodes"},
      {R"({"mode":"free","http_port":1,"free_nodes":[{"id":"x","out":{"type":"vless"}}]})", "vless"},
  };
  for (const auto& c : cases) {
    auto r = parseHelperConfig(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().find(c.needle), std::string::npos) << c.text << " -> " << r.error();
  }
}

TEST(ShadowsocksCrypto, KeyScheduleMatchesTheReferenceDerivation) {
  // EVP_BytesToKey(MD5) of "foobar" for a 32-byte key, as every shadowsocks implementation derives it.
  auto key = ssMasterKey("foobar", 32);
  static const char* kHex = "0123456789abcdef";
  std::string hex;
  for (auto b : key) {
    hex.push_back(kHex[b >> 4]);
    hex.push_back(kHex[b & 15]);
  }
  EXPECT_EQ(hex, "3858f62230ac3c915f300c664312c63f568378529614d22ddb49237d2f60bfdf");
  std::uint8_t salt[32] = {};
  std::uint8_t sub[32];
  ASSERT_TRUE(ssSubkey(key, salt, 32, sub));
  AeadCipher enc, dec;
  ASSERT_TRUE(enc.init(SsMethod::Chacha20Poly1305, sub, true));
  ASSERT_TRUE(dec.init(SsMethod::Chacha20Poly1305, sub, false));
  std::uint8_t msg[5] = {'h', 'e', 'l', 'l', 'o'}, sealed[5 + 16], opened[5];
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(enc.seal(msg, 5, sealed));
    ASSERT_TRUE(dec.open(sealed, 5, opened));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(opened), 5), "hello");
  }
  sealed[0] ^= 1;
  ASSERT_TRUE(enc.seal(msg, 5, sealed));
  sealed[0] ^= 1;
  EXPECT_FALSE(dec.open(sealed, 5, opened));
}

}  // namespace
}  // namespace velmo::node
