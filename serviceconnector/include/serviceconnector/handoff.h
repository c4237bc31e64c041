#pragma once
// JSON form of the connector handed to the background copy (before base64):
// {"OfflineToken":..,"CloudURL":..,"ServiceURL":..,"ClientTunnel":{..}|null,"ProxySettings":{..}|null}
#include <string>
#include <string_view>

#include "common/error.h"
#include "serviceconnector/serviceconnector.h"

namespace serviceconnector {

std::string encodeConnector(const ServiceConnector& connector);
// Decodes into `out` by the program's JSON reading rules; "null" leaves `out` as it is.
common::Error decodeConnector(std::string_view json, ServiceConnector& out);

}  // namespace serviceconnector
