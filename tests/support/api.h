#pragma once
// What most API tests start from: a fresh installation's first administrator,
// and answers checked for their status before the test reads them.
#include <boost/json.hpp>
#include <string>

#include "support/http_client.h"

namespace ravenly::test {

// The first administrator of a fresh installation, created through
// POST /v1/setup with the test bootstrap token.
struct Installation {
  std::string token;  // the administrator's session token
  std::string workspaceId;
  std::string userId;
};
struct Administrator {
  std::string workspace = "Ops";
  std::string name = "Admin";
  std::string email = "admin@example.com";
  std::string password = "admin-password-1";
};
Installation setUpInstallation(HttpClient& client, const Administrator& admin = {});

// The answer when its status is `status`; otherwise a test failure that shows
// the body, and an exception that ends the test there.
HttpResponse expect(int status, HttpResponse response);

inline std::string str(const boost::json::value& v) { return std::string(v.as_string()); }

}  // namespace ravenly::test
