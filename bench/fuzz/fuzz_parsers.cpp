// libFuzzer target for what velmo-node reads from strangers: HTTP request heads and chunked
// bodies, SOCKS5 greetings and requests, URLs, and the prober's input lines; and JSON as the
// program reads it from outside (bridge calls, settings, notices), deep nesting included.
// The first byte picks the parser; the rest is its input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "chunked_scanner.h"
#include "common/json.h"
#include "http_head.h"
#include "line_reader.h"
#include "probe_request.h"
#include "socks5_codec.h"
#include "url.h"

using namespace velmo::node;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 6) {
    case 0: {
      std::size_t end = findHeadEnd(in);
      if (auto req = parseRequestHead(end ? in.substr(0, end) : in)) {
        (void)requestFraming(*req);
        std::string host;
        std::uint16_t port = 0;
        (void)splitAuthority(req->target, host, port, 443);
        removeHopByHop(req->headers);
      }
      if (auto resp = parseResponseHead(in)) (void)responseFraming(*resp, "GET");
      break;
    }
    case 1: {
      Socks5Greeting g;
      if (parseSocks5Greeting(in, g) == ParseState::Complete) {
        Socks5Request r;
        if (parseSocks5Request(in.substr(g.consumed), r) == ParseState::Complete && !r.host.empty())
          (void)encodeSocksAddress(r.host, r.port);
      }
      (void)socks5ReplyLength(in);
      break;
    }
    case 2: {
      LineReader reader(4096);
      auto onLine = [](std::string_view line) { (void)parseProbeRequest(line); };
      std::size_t half = in.size() / 2;
      reader.feed(in.substr(0, half), onLine);
      reader.feed(in.substr(half), onLine);
      reader.finish(onLine);
      break;
    }
    case 3: {
      ChunkedScanner s;
      std::size_t used = 0;
      for (std::size_t i = 0; i < in.size() && !s.done() && !s.failed(); i += 7) used += s.feed(in.substr(i, 7));
      if (used > in.size()) __builtin_trap();
      break;
    }
    case 4:
      (void)parseUrl(in);
      (void)percentDecode(in);
      break;
    case 5: {
      // Outside JSON (bridge calls, settings, notices): whatever is accepted can be copied and
      // encoded again without deep recursion; a refused message still yields its top scalars.
      if (auto j = velmo::parseOrderedJson(in)) {
        velmo::OrderedJson copy = *j;
        (void)velmo::dumpJson(copy);
      } else {
        (void)velmo::parseOrderedJsonTopScalars(in);
      }
      break;
    }
  }
  return 0;
}
