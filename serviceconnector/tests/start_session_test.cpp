// StartSession against the lab's service emulator: status mapping, request form, cookies.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "captured_log.h"
#include "lab_service.h"
#include "ostrellogging/ostrellogging.h"
#include "serviceconnector/serviceconnector.h"
#include "testing.h"

namespace {

using serviceconnector::GetInstance;
using servicetest::CapturedLog;
using servicetest::LabService;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// A distinctive value, so that a search through log text and error messages cannot match it by
// accident.
constexpr const char* kToken = "tok-SECRET-5e1f";
constexpr const char* kCloud = "acme.example";

// The tunnel is cleared first because the tests share one connector. A tunnel found after
// StartSession can then only come from that call, which the failing cases rely on when they expect
// none.
void initConnector(const std::string& url, CapturedLog& log) {
  GetInstance().ClientTunnel.reset();
  GetInstance().Init(url, kToken, kCloud, nullptr, &log.logger);
}

// With these details the request body has an empty object and an empty array for the domains.
components::TunnelDetails noDomains() {
  return components::TunnelDetails{"", "", 403};
}

// One row of the status table. In wantError a null pointer and an empty string differ: null
// expects success, while "" expects an error whose message is empty, as in the 201 row.
struct StatusCase {
  const char* name;
  const char* answer;  // one scenario answer of the emulator
  bool verbose;
  const char* wantError;    // nullptr: success
  const char* wantLogLine;  // nullptr: nothing logged
};

// Every answer goes to the same emulator in order, one StartSession each.
const StatusCase kStatusCases[] = {
    {"200 session", R"({"session":{"tunnel_id":"tid-200"}})", false, nullptr, nullptr},
    {"401 empty body", R"({"status":401,"body":""})", false,
     "wrong offline token, Please make sure that the provided token is valid", nullptr},
    {"400 token text", R"({"status":400,"body":"Error: Failed 3 attempts to create access token."})", false,
     "wrong offline token, Please make sure that the provided token is valid", nullptr},
    {"500 any body", R"({"status":500,"json":{"UserMessage":"ignored"}})", false,
     "server error with status 500, please make sure that all provided parameters are valid", nullptr},
    {"403 lower-case key", R"({"status":403,"json":{"userMessage":"Quota exceeded","DetailedMessage":"d"}})",
     false, "Quota exceeded", "ERROR Can't start Quentra Connection session: Quota exceeded"},
    {"404 upper-case key", R"({"status":404,"json":{"USERMESSAGE":"No such cloud"}})", false, "No such cloud",
     "ERROR Can't start Quentra Connection session: No such cloud"},
    {"502 html page",
     R"({"status":502,"body":"<html><body>Bad gateway</body></html>","content_type":"text/html"})", false,
     "<html><body>Bad gateway</body></html>", nullptr},
    {"502 html page, verbose", R"({"status":502,"body":"<html>down</html>","content_type":"text/html"})",
     true, "<html>down</html>", "ERROR Can't parse service response "},
    {"201 with a session", R"({"status":201,"session":{}})", false, "",
     "ERROR Can't start Quentra Connection session: "},
};

// Runs the whole table against one emulator. Each row must cause exactly one request, because a
// retry or a skipped request would shift the answers of all rows after it.
TEST(ConnectorStart, MapsEveryStatusToItsOutcome) {
  std::string answers;
  // Puts a comma before every answer but the first, so answers A and B become {"start":[A,B]}.
  for (const auto& c : kStatusCases) answers += (answers.empty() ? "" : ",") + std::string(c.answer);
  LabService service(R"({"start":[)" + answers + "]}");

  for (const auto& c : kStatusCases) {
    SCOPED_TRACE(c.name);
    CapturedLog log;
    initConnector(service.url(), log);
    // The flag is global, so it is raised only around the call. The two 502 HTML rows show its
    // effect: both return the page as the error, but only the verbose one logs the parse failure.
    ostrellogging::_verbose.store(c.verbose);
    common::Error e = GetInstance().StartSession(noDomains());
    // Restored before the first ASSERT, which would leave the test early and let the setting leak
    // into later tests.
    ostrellogging::_verbose.store(false);
    if (!c.wantError) {
      EXPECT_FALSE(e) << e.message();
      ASSERT_TRUE(GetInstance().GetClientTunnel());
      EXPECT_EQ(GetInstance().GetClientTunnel()->TunnelId, "tid-200");
      EXPECT_EQ(GetInstance().GetClientTunnel()->GetTunnels().size(), 1u);
    } else {
      // Tests the error itself and not its text, since the 201 row yields an error with an empty
      // message.
      ASSERT_TRUE(e);
      EXPECT_EQ(e.message(), c.wantError);
      EXPECT_FALSE(GetInstance().GetClientTunnel());
    }
    if (c.wantLogLine) {
      EXPECT_THAT(log.lines(), ::testing::ElementsAre(c.wantLogLine));
    } else {
      EXPECT_THAT(log.lines(), IsEmpty());
    }
    // Checked for successes and failures alike: the token may appear neither in the log nor in the
    // returned message.
    EXPECT_THAT(log.text() + e.message(), Not(HasSubstr(kToken)));
  }
  // Equal counts show that no status, not even a 5xx, led to a second attempt.
  EXPECT_EQ(service.requests().size(), std::size(kStatusCases));
}

TEST(ConnectorStart, RedirectIsATransportErrorAndNotFollowed) {
  LabService service(R"({"start":{"status":302,"headers":{"Location":"/v3/client/session/elsewhere"}}})");
  CapturedLog log;
  initConnector(service.url(), log);
  common::Error e = GetInstance().StartSession(noDomains());
  ASSERT_TRUE(e);
  EXPECT_THAT(e.message(), HasSubstr("Auto redirect is disabled"));
  EXPECT_FALSE(GetInstance().GetClientTunnel());
  auto requests = service.requests();
  // A followed redirect would show up as a second request, to the path in the Location header.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v3/client/session/start");
}

TEST(ConnectorStart, SendsTheDomainsAndIdentityAsTheServiceExpects) {
  LabService service;
  CapturedLog log;
  initConnector(service.url(), log);
  ASSERT_FALSE(GetInstance().StartSession(noDomains()));

  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/v3/client/session/start");
  // Compared as exact text: empty domain sets are sent as {} and [], not left out, and the key
  // order is fixed.
  EXPECT_EQ(r.body, R"({"blockedDomains":{},"directDomains":[]})");
  ASSERT_TRUE(r.header("Quentra-Authorization"));
  EXPECT_EQ(*r.header("Quentra-Authorization"), kToken);
  // This lookup has to ignore case, because the check below expects the name to arrive spelled
  // Quentra-Tenantid.
  ASSERT_TRUE(r.header("Quentra-TenantId"));
  EXPECT_EQ(*r.header("Quentra-TenantId"), kCloud);
  // HTTP/1.1 writes header names in canonical form.
  EXPECT_TRUE(r.hasHeaderNamed("Quentra-Tenantid"));
  ASSERT_TRUE(r.header("Content-Type"));
  EXPECT_EQ(*r.header("Content-Type"), "application/json");
  ASSERT_TRUE(r.header("Accept"));
  EXPECT_EQ(*r.header("Accept"), "application/json");
  // The client must send no User-Agent at all, so an HTTP library that adds one by default needs
  // it switched off.
  EXPECT_EQ(r.header("User-Agent"), nullptr);
}

TEST(ConnectorStart, ReturnsCookiesOnLaterRequestsFromAnyThread) {
  LabService service(
      R"({"start":{"session":{"tunnel_id":"tid-c"},"set_cookie":"labsession=c00k1e; Path=/"}})");
  CapturedLog log;
  initConnector(service.url(), log);
  ASSERT_FALSE(GetInstance().StartSession(noDomains()));
  // Joined at once: the point is a different thread, not concurrency, and the stop request is
  // certain to be recorded after the start request.
  std::thread([] { EXPECT_FALSE(GetInstance().StopSession()); }).join();

  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The first request must carry no cookie, which would also expose one left over from an earlier
  // test.
  EXPECT_EQ(requests[0].header("Cookie"), nullptr);
  ASSERT_TRUE(requests[1].header("Cookie"));
  EXPECT_THAT(*requests[1].header("Cookie"), HasSubstr("labsession=c00k1e"));
}

// The CR LF in the token would end the header line and turn the rest into a header of its own.
// Init takes the value without complaint, and the refusal comes from StartSession before anything
// reaches the service. The message names the problem but must not repeat the token.
TEST(ConnectorStart, TokenThatWouldInjectHeadersIsRefusedBeforeSending) {
  LabService service;
  CapturedLog log;
  GetInstance().Init(service.url(), "tok-SECRET\r\nX-Injected: 1", kCloud, nullptr, &log.logger);
  common::Error e = GetInstance().StartSession(noDomains());
  ASSERT_TRUE(e);
  EXPECT_THAT(e.message(), HasSubstr("invalid header field value"));
  EXPECT_THAT(e.message(), Not(HasSubstr("tok-SECRET")));
  EXPECT_THAT(service.requests(), IsEmpty());
}

TEST(ConnectorStart, SlowServiceFailsAtTheTimeLimit) {
  LabService service(R"({"start":{"delay":3,"session":{}}})");
  CapturedLog log;
  initConnector(service.url(), log);
  // Shortened to 300 ms so that the emulator's delayed answer comes too late. The normal limit is
  // put back before any ASSERT can end the test, or later tests would run with the short one.
  serviceconnector::testing::setRequestTimeLimit(std::chrono::milliseconds(300));
  common::Error e = GetInstance().StartSession(noDomains());
  serviceconnector::testing::setRequestTimeLimit(serviceconnector::kRequestTimeLimit);
  ASSERT_TRUE(e);
  // timeout() separates an expired limit from other transport failures, which would also make the
  // error true.
  EXPECT_TRUE(e.timeout()) << e.message();
  EXPECT_FALSE(GetInstance().GetClientTunnel());
}

TEST(ConnectorStart, ServiceErrorFromJsonMatchesKeysRegardlessOfCase) {
  // Neither key uses the field's own spelling, and the unknown key "extra" must be ignored rather
  // than rejected.
  auto e = serviceconnector::ServiceErrorFromJson(R"({"usermessage":"u","detailedMessage":"d","extra":1})");
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(e->UserMessage, "u");
  EXPECT_EQ(e->DetailedMessage, "d");
  EXPECT_FALSE(serviceconnector::ServiceErrorFromJson("<html>"));
  // A number where a string belongs is a parse error, not converted to "5".
  EXPECT_FALSE(serviceconnector::ServiceErrorFromJson(R"({"UserMessage":5})"));
}

}  // namespace
