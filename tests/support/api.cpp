#include "support/api.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "support/test_app.h"

namespace ravenly::test {

namespace json = boost::json;

Installation setUpInstallation(HttpClient& client, const Administrator& admin) {
  auto answer =
      client.post("/v1/setup", json::serialize(json::object{{"token", TestApp::kBootstrapToken},
                                                            {"workspace", admin.workspace},
                                                            {"name", admin.name},
                                                            {"email", admin.email},
                                                            {"password", admin.password}}));
  json::object created = expect(201, std::move(answer)).json().as_object();
  Installation installation;
  installation.token = str(created.at("token"));
  const json::object& user = created.at("user").as_object();
  installation.userId = str(user.at("id"));
  installation.workspaceId = str(user.at("workspace_id"));
  return installation;
}

HttpResponse expect(int status, HttpResponse response) {
  if (response.status != status) {
    ADD_FAILURE() << "expected " << status << ", got " << response.status << ": " << response.body;
    throw std::runtime_error("unexpected status");
  }
  return response;
}

}  // namespace ravenly::test
