/*
 * Sends the set-up, user and login requests and turns their JSON answers into plain structs. Each
 * response passes through expect() before its body is read, so an error answer is reported as such
 * and not as a missing JSON key. Set-up comes first, because addMember authorizes itself with the
 * token that setUpInstallation returns.
 */
#include "support/api.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "support/test_app.h"

namespace ravenly::test {

namespace json = boost::json;

std::string setupBody(const Administrator& admin) {
  return json::serialize(json::object{
      {"token", admin.bootstrapToken.empty() ? TestApp::kBootstrapToken : admin.bootstrapToken},
      {"workspace", admin.workspace},
      {"name", admin.name},
      {"email", admin.email},
      {"password", admin.password}});
}

Installation setUpInstallation(HttpClient& client, const Administrator& admin) {
  // Held by value: the response is a temporary that is gone after this statement.
  json::object created = expect(201, client.post("/v1/setup", setupBody(admin))).json().as_object();
  Installation installation;
  installation.token = str(created.at("token"));
  const json::object& user = created.at("user").as_object();
  installation.userId = str(user.at("id"));
  installation.workspaceId = str(user.at("workspace_id"));
  return installation;
}

Member addMember(HttpClient& client, const std::string& adminToken, const NewMember& member) {
  const std::string name = member.name.empty() ? member.role : member.name;
  const std::string email = member.email.empty() ? member.role + "@example.com" : member.email;
  json::object user =
      expect(201, client.post("/v1/users",
                              json::serialize(json::object{{"email", email},
                                                           {"name", name},
                                                           {"password", member.password},
                                                           {"role", member.role}}),
                              {{"Authorization", "Bearer " + adminToken}}))
          .json()
          .as_object();
  Member out{
      .id = str(user.at("id")), .name = str(user.at("name")), .email = str(user.at("email"))};
  if (member.signIn) {
    // Login uses the address as sent, not the one in the answer.
    out.token = str(expect(200, client.post("/v1/auth/login",
                                            json::serialize(json::object{
                                                {"email", email}, {"password", member.password}})))
                        .json()
                        .at("token"));
  }
  return out;
}

HttpResponse expect(int status, HttpResponse response) {
  if (response.status != status) {
    // ADD_FAILURE only records the failure; the throw stops the caller. On a thread the test
    // started itself, the exception must be caught there, or it terminates the process.
    ADD_FAILURE() << "expected " << status << ", got " << response.status << ": " << response.body;
    throw std::runtime_error("unexpected status");
  }
  return response;
}

}  // namespace ravenly::test
