#include "serviceconnector/handoff.h"

namespace serviceconnector {

using common::Error;
using common::json::ObjectReader;
using common::json::Value;
using common::json::Writer;

namespace {

void encodeProxySettings(Writer& w, const proxydetect::ProxySettings& p) {
  w.beginObject()
      .key("ProxyIp")
      .string(p.ProxyIp)
      .key("ProxyPort")
      .string(p.ProxyPort)
      .key("Username")
      .string(p.Username)
      .key("Password")
      .string(p.Password)
      .key("Secure")
      .boolean(p.Secure)
      .key("Auth")
      .string(std::string(proxydetect::proxyAuthName(p.Auth)))
      .endObject();
}

Error decodeProxySettings(const Value& v, proxydetect::ProxySettings& out) {
  if (!v.is_object()) return common::json::valueTypeError(v, "proxydetect.ProxySettings");
  ObjectReader r(v, "ProxySettings");
  if (Error e = r.readString("ProxyIp", out.ProxyIp)) return e;
  if (Error e = r.readString("ProxyPort", out.ProxyPort)) return e;
  if (Error e = r.readString("Username", out.Username)) return e;
  if (Error e = r.readString("Password", out.Password)) return e;
  if (Error e = r.readBool("Secure", out.Secure)) return e;
  std::string auth;
  if (Error e = r.readString("Auth", auth)) return e;
  if (auth.empty()) return {};  // a record without the field: Basic, as before the field existed
  auto parsed = proxydetect::parseProxyAuth(auth);
  if (!parsed) return common::errorf("ProxySettings: unknown proxy authentication scheme \"{}\"", auth);
  out.Auth = *parsed;
  return {};
}

}  // namespace

std::string encodeConnector(const ServiceConnector& c) {
  Writer w;
  w.beginObject().key("OfflineToken").string(c.OfflineToken).key("CloudURL").string(c.CloudURL);
  w.key("ServiceURL").string(c.ServiceURL).key("ClientTunnel");
  if (c.ClientTunnel) {
    components::encodeClientTunnel(w, *c.ClientTunnel);
  } else {
    w.null();
  }
  w.key("ProxySettings");
  if (c.ProxySettings) {
    encodeProxySettings(w, *c.ProxySettings);
  } else {
    w.null();
  }
  w.endObject();
  return w.str();
}

Error decodeConnector(std::string_view json, ServiceConnector& out) {
  auto doc = common::json::parseDocument(json);
  if (!doc) return doc.error();
  if (doc->is_null()) return {};
  if (!doc->is_object()) return common::json::valueTypeError(*doc, "serviceconnector.ServiceConnector");
  ObjectReader r(*doc, "ServiceConnector");
  if (Error e = r.readString("OfflineToken", out.OfflineToken)) return e;
  if (Error e = r.readString("CloudURL", out.CloudURL)) return e;
  if (Error e = r.readString("ServiceURL", out.ServiceURL)) return e;
  if (Error e = r.readValue("ClientTunnel", [&](const Value& v) {
        auto tunnel = std::make_shared<components::ClientTunnel>();
        if (Error err = components::decodeClientTunnel(v, *tunnel)) return err;
        out.ClientTunnel = std::move(tunnel);
        return Error{};
      })) {
    return e;
  }
  return r.readValue("ProxySettings", [&](const Value& v) {
    auto proxy = std::make_shared<proxydetect::ProxySettings>();
    if (Error err = decodeProxySettings(v, *proxy)) return err;
    out.ProxySettings = std::move(proxy);
    return Error{};
  });
}

}  // namespace serviceconnector
