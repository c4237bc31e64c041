#include "serviceconnector/serviceconnector.h"

namespace serviceconnector {

common::Result<ServiceError> ServiceErrorFromJson(std::string_view body) {
  auto doc = common::json::parseDocument(body);
  if (!doc) return doc.error();
  ServiceError out;
  if (doc->is_null()) return out;
  if (!doc->is_object()) return common::json::valueTypeError(*doc, "serviceconnector.ServiceError");
  common::json::ObjectReader r(*doc, "ServiceError");
  if (common::Error e = r.readString("UserMessage", out.UserMessage)) return e;
  if (common::Error e = r.readString("DetailedMessage", out.DetailedMessage)) return e;
  return out;
}

}  // namespace serviceconnector
