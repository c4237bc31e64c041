#include <gtest/gtest.h>

#include "proxydetect/proxy_settings.h"

using proxydetect::ProxySettings;

TEST(ProxySettings, UrlFormsShowCredentialsOnlyWhereAllowed) {
  struct Case {
    ProxySettings settings;
    std::string url;
    std::string logUrl;
  };
  const Case cases[] = {
      {{"proxy.corp", "3128", "", "", false}, "http://proxy.corp:3128", "http://proxy.corp:3128"},
      {{"10.0.0.1", "443", "", "", true}, "https://10.0.0.1:443", "https://10.0.0.1:443"},
      {{"proxy", "8080", "alice", "s3cr@t", false}, "http://alice:s3cr@t@proxy:8080", "http://alice:***@proxy:8080"},
      {{"proxy", "8080", "bob", "", true}, "https://bob:@proxy:8080", "https://bob:***@proxy:8080"},
      // A password without a user name is not part of the URL at all.
      {{"proxy", "8080", "", "orphan", false}, "http://proxy:8080", "http://proxy:8080"},
      // IPv6 literals are joined as they are, without brackets.
      {{"::1", "3128", "", "", false}, "http://::1:3128", "http://::1:3128"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.settings.ToString(), c.url);
    EXPECT_EQ(c.settings.ToLogString(), c.logUrl);
  }
}
