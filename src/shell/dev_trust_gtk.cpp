#include "shell/dev_trust_gtk.h"

#include "common/log.h"

namespace velmo {

namespace {

struct Probe {
  GList* cas = nullptr;             // the trusted CA certificates
  GSocketConnectable* identity = nullptr;
  GTlsCertificate* accepted = nullptr;  // the server's certificate, once it proved itself
};

// The system's store does not know the dev CA, so GIO asks here; only a certificate that our CA
// signed for this very host is accepted.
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

void onClientEvent(GSocketClient*, GSocketClientEvent event, GSocketConnectable*, GIOStream* connection,
                   gpointer data) {
  if (event != G_SOCKET_CLIENT_TLS_HANDSHAKING || !G_IS_TLS_CONNECTION(connection)) return;
  g_signal_connect(connection, "accept-certificate", G_CALLBACK(acceptCertificate), data);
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
    g_socket_client_set_tls(client, TRUE);
    g_socket_client_set_timeout(client, 3);
    g_signal_connect(client, "event", G_CALLBACK(onClientEvent), &probe);
    GSocketConnection* conn = g_socket_client_connect(client, identity, nullptr, &err);
    if (conn) {
      g_io_stream_close(G_IO_STREAM(conn), nullptr, nullptr);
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
