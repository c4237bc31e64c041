// Status reports and the stop request as the service receives them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "captured_log.h"
#include "lab_service.h"
#include "serviceconnector/serviceconnector.h"
#include "testing.h"

namespace {

using serviceconnector::GetInstance;
using servicetest::CapturedLog;
using servicetest::LabService;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Puts the connector into a running session without a start request, so the first request a test
// sees recorded is its own. The sent flag is reset because it lives outside the test and would
// otherwise carry over from the previous one.
void openSession(const std::string& url, CapturedLog& log) {
  GetInstance().Init(url, "tok", "acme", nullptr, &log.logger);
  GetInstance().ClientTunnel =
      std::make_shared<components::ClientTunnel>(components::ClientTunnel{"tid-r", {}});
  serviceconnector::testing::resetStatusSent();
}

// One connected and one disconnected entry, so the expected body shows both values of the flag.
// The order of the AddSTunnel calls is the order of the JSON array.
components::SessionStatus fullReport() {
  components::SessionStatus status = components::NewSessionStatus("tid-r");
  components::STunnel up{"node1:443", true};
  components::STunnel down{"node2:443", false};
  status.AddSTunnel(up);
  status.AddSTunnel(down);
  return status;
}

TEST(ConnectorReports, ChannelReportsWaitForTheFullReportWhichAnyStatusCompletes) {
  LabService service(R"({"status":[{"status":500,"body":"boom"},{"status":200}]})");
  CapturedLog log;
  openSession(service.url(), log);

  // This report is dropped, not queued: after the full report only two requests exist, and the
  // second one is about node2.
  GetInstance().STunnelStatus("node1:443", true);
  EXPECT_THAT(service.requests(), IsEmpty());

  // The emulator's first answer, the 500, goes to this report. The flag must be set all the same,
  // or the next channel report would be dropped too.
  GetInstance().SessionStatus(fullReport());
  EXPECT_TRUE(serviceconnector::_statusSent.load());
  GetInstance().STunnelStatus("node2:443", true);

  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.path, "/v3/client/session/status");
    // header() gives nullptr for an absent header, so presence is asserted before the dereference.
    ASSERT_TRUE(r.header("Content-Type"));
    EXPECT_EQ(*r.header("Content-Type"), "application/json");
    ASSERT_TRUE(r.header("Quentra-Authorization"));
    EXPECT_EQ(*r.header("Quentra-Authorization"), "tok");
  }
  EXPECT_EQ(requests[0].body, R"({"tunnelId":"tid-r","stunnels":[{"address":"node1:443","connected":true},)"
                              R"({"address":"node2:443","connected":false}]})");
  EXPECT_EQ(requests[1].body,
            R"({"tunnelId":"tid-r","stunnels":[{"address":"node2:443","connected":true}]})");
  // A 500 on a report counts as delivered.
  EXPECT_THAT(log.lines(), IsEmpty());
}

// Nothing answers at this address, so both reports fail in transport.
TEST(ConnectorReports, FailedFullReportStillMakesChannelReportsLive) {
  CapturedLog log;
  openSession("https://localhost:" + std::to_string(servicetest::closedPort()), log);

  GetInstance().SessionStatus(fullReport());
  EXPECT_TRUE(serviceconnector::_statusSent.load());
  GetInstance().STunnelStatus("node1:443", false);
  // One line for each failed call. If the failed full report had left the flag unset, the channel
  // report would not have been tried and the second line would be missing.
  EXPECT_THAT(log.lines(),
              ElementsAre("ERROR Failed to report session status", "ERROR Failed to report session status"));
}

TEST(ConnectorReports, ConcurrentChannelReportsAreIndependentRequests) {
  LabService service(R"({"start":{"session":{"tunnel_id":"tid-r"},"set_cookie":"labsession=k; Path=/"}})");
  CapturedLog log;
  openSession(service.url(), log);
  // A real start is needed here because its answer sets the cookie checked below.
  ASSERT_FALSE(GetInstance().StartSession(components::TunnelDetails{"", "", 403}));
  // Has to come before the threads start, since channel reports are dropped until a full report
  // was tried.
  GetInstance().SessionStatus(fullReport());

  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) threads.emplace_back([] { GetInstance().STunnelStatus("node1:443", true); });
  for (auto& t : threads) t.join();

  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 8u);  // start, full report, six channel reports
  // The first two requests precede the threads. The other six are identical, so their arrival
  // order does not matter.
  for (size_t i = 2; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].body,
              R"({"tunnelId":"tid-r","stunnels":[{"address":"node1:443","connected":true}]})");
    ASSERT_TRUE(requests[i].header("Cookie"));
  }
  EXPECT_THAT(log.lines(), IsEmpty());
}

TEST(ConnectorReports, StopSessionPostsToTheSessionsStopPathWithoutABody) {
  LabService service;
  CapturedLog log;
  openSession(service.url(), log);
  EXPECT_FALSE(GetInstance().StopSession());

  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v3/client/session/stop/tid-r");
  EXPECT_EQ(requests[0].body, "");
  // Without a body there must be no content type either.
  EXPECT_EQ(requests[0].header("Content-Type"), nullptr);
  ASSERT_TRUE(requests[0].header("Quentra-TenantId"));
  EXPECT_EQ(*requests[0].header("Quentra-TenantId"), "acme");

  // The second half covers the failure path: an unreachable service makes StopSession return an
  // error.
  openSession("https://localhost:" + std::to_string(servicetest::closedPort()), log);
  EXPECT_TRUE(GetInstance().StopSession());
}

}  // namespace
