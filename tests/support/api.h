#pragma once
// What most API tests start from: a fresh installation's first administrator,
// members of each role signed in, and answers checked for their status
// before the test reads them.
#include <boost/json.hpp>
#include <string>

#include "support/http_client.h"

namespace ravenly::test {

// The first administrator of a fresh installation, created through
// POST /v1/setup.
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
  // The installation's bootstrap token; empty: the one of the test
  // configuration (TestApp::kBootstrapToken). A binary started with a token
  // of its own is set up with that one.
  std::string bootstrapToken;
};
Installation setUpInstallation(HttpClient& client, const Administrator& admin = {});

// The body setUpInstallation posts, for the tests whose subject is the
// set-up request itself (its answer, its headers, where it is served).
std::string setupBody(const Administrator& admin = {});

inline constexpr const char* kMemberPassword = "member-password-1";

// A member of the administrator's workspace, made through POST /v1/users and
// signed in through POST /v1/auth/login, as a browser would.
struct NewMember {
  std::string role = "responder";
  std::string name;   // empty: the role
  std::string email;  // empty: "<role>@example.com"
  std::string password = kMemberPassword;
  bool signIn = true;
};
struct Member {
  std::string id;
  std::string token;  // the browser session; empty when not signed in
  std::string name;   // as stored
  std::string email;  // as stored
};
Member addMember(HttpClient& client, const std::string& adminToken, const NewMember& member);

// The answer when its status is `status`; otherwise a test failure that shows
// the body, and an exception that ends the test there.
HttpResponse expect(int status, HttpResponse response);

inline std::string str(const boost::json::value& v) { return std::string(v.as_string()); }

}  // namespace ravenly::test
