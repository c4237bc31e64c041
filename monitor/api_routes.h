#pragma once
// What the monitoring API answers, without any I/O: method and target in, status and body out.
// Read-only: GET and HEAD only.
#include <string>
#include <string_view>

#include "monitor/api_token.h"
#include "monitor/session.h"

namespace monitor {

struct ApiAnswer {
  int status = 200;
  std::string contentType;
  std::string body;          // for HEAD the body a GET would get (its length is announced, nothing is sent)
  bool allowHeader = false;  // 405: list the methods that are allowed
  bool bearerChallenge = false;  // 401: say that a bearer token is wanted
};

// With a `token`, /info and /metrics are answered only to a request whose `authorization` (the
// header's value, empty when it had none) carries it; /healthz and /readyz stay open for probes.
ApiAnswer answerApiRequest(const Session& session, std::string_view method, std::string_view target,
                           const BearerCheck* token = nullptr, std::string_view authorization = {});

}  // namespace monitor
