#include "shell/dev_trust_gtk.h"

#include "common/log.h"

namespace velmo {

namespace {

struct Probe {
  GList* cas = nullptr;             // the trusted CA certificates
  GSocketConnectable* identity = nullptr;
  GTlsCertificate* accepted = nullptr;  // the server's certificate, once it proved itself
};

// With no database GIO trusts no CA, so it asks here; only a certificate that our CA signed for
// this very host is accepted.
gboolean acceptCertificate(GTlsConnection*, GTlsCertificate* peer, GTlsCertificateFlags, gpointer data) {
  auto* probe = static_cast<Probe*>(data);
  for (GList* ca = probe->cas; ca; ca = ca->next) {
    if (g_tls_certificate_verify(peer, probe->identity, G_TLS_CERTIFICATE(ca->data)) == 0) {
      g_set_object(&probe->accepted, peer);
      return TRUE;
    }
  }
  return FALSE;
}

// A TLS client connection over `base` made without a database: GIO's default one would parse
// the system's whole store and keep it (about 3.5 MiB of the heap) for the program's life, and
// it is only asked for when the connection is made, so it cannot be taken off later.
GIOStream* newUntrustingTlsConnection(GIOStream* base, GSocketConnectable* identity, GError** err) {
  GTlsBackend* backend = g_tls_backend_get_default();
  if (!g_tls_backend_supports_tls(backend)) {
    g_set_error_literal(err, G_TLS_ERROR, G_TLS_ERROR_UNAVAILABLE, "no TLS support");
    return nullptr;
  }
  return G_IO_STREAM(g_initable_new(g_tls_backend_get_client_connection_type(backend), nullptr, err,
                                    "base-io-stream", base, "server-identity", identity, "database", nullptr,
                                    nullptr));
}

// "https://host:port/path" or "host:port" -> "host:port"; empty for anything else.
std::string hostPortOf(std::string address) {
  if (auto scheme = address.find("://"); scheme != std::string::npos) {
    if (address.compare(0, scheme, "https") != 0) return {};
    address.erase(0, scheme + 3);
  }
  address = address.substr(0, address.find_first_of("/?#"));
  return address;
}

}  // namespace

std::vector<DevCertificate> probeDevCertificates(const std::string& caFile,
                                                 const std::vector<std::string>& addresses) {
  std::vector<DevCertificate> trusted;
  if (caFile.empty()) return trusted;
  GError* err = nullptr;
  GList* cas = g_tls_certificate_list_new_from_file(caFile.c_str(), &err);
  if (!cas) {
    logLine("dev CA " + caFile + ": " + (err ? err->message : "no certificate in the file"));
    g_clear_error(&err);
    return trusted;
  }
  for (const std::string& address : addresses) {
    std::string hostPort = hostPortOf(address);
    if (hostPort.empty()) continue;
    GSocketConnectable* identity = g_network_address_parse(hostPort.c_str(), 443, &err);
    if (!identity) {
      logLine("dev CA: cannot read address " + hostPort);
      g_clear_error(&err);
      continue;
    }
    Probe probe{cas, identity, nullptr};
    GSocketClient* client = g_socket_client_new();
    g_socket_client_set_timeout(client, 3);
    // Straight to the backend, as the program's own requests go: asking for the desktop's proxy
    // first loaded libproxy and GIO's proxy modules into the program (8 to 10 ms of CPU).
    g_socket_client_set_enable_proxy(client, FALSE);
    if (GSocketConnection* conn = g_socket_client_connect(client, identity, nullptr, &err)) {
      if (GIOStream* tls = newUntrustingTlsConnection(G_IO_STREAM(conn), identity, &err)) {
        g_signal_connect(tls, "accept-certificate", G_CALLBACK(acceptCertificate), &probe);
        g_tls_connection_handshake(G_TLS_CONNECTION(tls), nullptr, &err);
        g_io_stream_close(tls, nullptr, nullptr);
        g_object_unref(tls);
      }
      g_object_unref(conn);
    }
    const std::string host = g_network_address_get_hostname(G_NETWORK_ADDRESS(identity));
    if (probe.accepted) {
      trusted.push_back({host, std::shared_ptr<GTlsCertificate>(probe.accepted, g_object_unref)});
    } else {
      logLine("dev CA: " + hostPort + " not trusted" + (err ? std::string(": ") + err->message : ""));
    }
    g_clear_error(&err);
    g_object_unref(client);
    g_object_unref(identity);
  }
  g_list_free_full(cas, g_object_unref);
  return trusted;
}

void allowDevCertificates(WebKitWebContext* context, const std::vector<DevCertificate>& certificates) {
  for (const DevCertificate& c : certificates) {
    webkit_web_context_allow_tls_certificate_for_host(context, c.certificate.get(), c.host.c_str());
  }
}

}  // namespace velmo
