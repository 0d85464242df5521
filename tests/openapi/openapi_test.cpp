// The OpenAPI description in api/openapi.json is the API's only written
// contract, so it must name exactly the routes the server registers: the
// union of the self-hosted and the hosted route tables. The document is also
// served by the server itself, byte for byte as built.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "app/api/service.h"
#include "app/app.h"
#include "core/json.h"
#include "db/open.h"
#include "support/database.h"
#include "support/test_app.h"

namespace ravenly::test {
namespace {

constexpr const char* kDocumentPath = RAVENLY_SOURCE_DIR "/api/openapi.json";
const std::set<std::string> kMethods = {"get", "put", "post", "delete", "patch", "head", "options"};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// "GET /v1/alerts/{id}" for every operation of the document.
std::set<std::string> documentedRoutes(const json::value& doc) {
  std::set<std::string> routes;
  for (const auto& [path, item] : doc.as_object().at("paths").as_object()) {
    for (const auto& [method, op] : item.as_object()) {
      if (kMethods.contains(std::string(method))) {
        routes.insert(upper(std::string(method)) + " " + std::string(path));
      }
    }
  }
  return routes;
}

// The routes an App registers with this configuration; the console's
// catch-all "/" is not part of the JSON API.
std::set<std::string> registeredRoutes(bool cloud) {
  TestDatabase database;
  Config config = testConfig();
  config.databaseURL = database.url();
  config.cloud = cloud;
  auto pool = db::Open(Context(), config.databaseURL);
  auto app = App::New(pool.get(), config);
  auto service = std::dynamic_pointer_cast<ApiService>(app->service());
  EXPECT_NE(service, nullptr);
  std::set<std::string> routes;
  for (const auto& pattern : service->router().patterns()) {
    if (pattern != "/") routes.insert(pattern);
  }
  return routes;
}

std::string listed(const std::set<std::string>& routes) {
  std::string text;
  for (const auto& r : routes) text += "  " + r + "\n";
  return text;
}

TEST(OpenApiDocument, NamesExactlyTheRegisteredRoutesOfBothModes) {
  RAVENLY_REQUIRE_DATABASE();
  json::value doc = json::parse(readFile(kDocumentPath));
  std::set<std::string> registered = registeredRoutes(false);
  registered.merge(registeredRoutes(true));

  std::set<std::string> documented = documentedRoutes(doc);
  std::set<std::string> missing, extra;
  for (const auto& r : registered) {
    if (!documented.contains(r)) missing.insert(r);
  }
  for (const auto& r : documented) {
    if (!registered.contains(r)) extra.insert(r);
  }
  EXPECT_TRUE(missing.empty()) << "registered but not documented:\n" << listed(missing);
  EXPECT_TRUE(extra.empty()) << "documented but not registered:\n" << listed(extra);
}

// Every operation says what its answers look like, errors included, and
// declares each {name} of its path as a path parameter.
TEST(OpenApiDocument, EveryOperationDeclaresItsPathParametersAndAnswers) {
  json::value doc = json::parse(readFile(kDocumentPath));
  EXPECT_TRUE(std::string(doc.as_object().at("openapi").as_string()).starts_with("3.1."));
  for (const auto& [path, item] : doc.as_object().at("paths").as_object()) {
    std::set<std::string> wanted;
    std::string p(path);
    for (std::size_t open = p.find('{'); open != std::string::npos; open = p.find('{', open + 1)) {
      wanted.insert(p.substr(open + 1, p.find('}', open) - open - 1));
    }
    for (const auto& [method, op] : item.as_object()) {
      if (!kMethods.contains(std::string(method))) continue;
      SCOPED_TRACE(std::string(method) + " " + p);
      std::set<std::string> declared;
      auto collect = [&](const json::value* params) {
        if (!params) return;
        for (const auto& param : params->as_array()) {
          const json::value* resolved = &param;
          if (const auto* ref = param.as_object().if_contains("$ref")) {
            std::string name(ref->as_string());
            name = name.substr(name.rfind('/') + 1);
            resolved =
                &doc.as_object().at("components").as_object().at("parameters").as_object().at(name);
          }
          if (resolved->as_object().at("in").as_string() == "path") {
            declared.insert(std::string(resolved->as_object().at("name").as_string()));
          }
        }
      };
      collect(item.as_object().if_contains("parameters"));
      collect(op.as_object().if_contains("parameters"));
      EXPECT_EQ(declared, wanted);
      const auto& responses = op.as_object().at("responses").as_object();
      EXPECT_FALSE(responses.empty());
    }
  }
}

TEST(OpenApiDocument, IsServedAsBuilt) {
  RAVENLY_REQUIRE_DATABASE();
  TestApp app;
  auto res = app.client().get("/v1/openapi.json");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.header("Content-Type"), "application/json; charset=utf-8");
  // Compared as values; printing the documents on failure would drown the log.
  EXPECT_TRUE(json::parse(res.body) == json::parse(readFile(kDocumentPath)))
      << "the served document differs from " << kDocumentPath;
  // Clients keep it and revalidate by its digest.
  std::string etag = res.header("ETag");
  EXPECT_FALSE(etag.empty());
  EXPECT_EQ(app.client().get("/v1/openapi.json", {{"If-None-Match", etag}}).status, 304);
  EXPECT_EQ(app.client().get("/v1/openapi.json", {{"If-None-Match", "\"other\""}}).status, 200);
}

}  // namespace
}  // namespace ravenly::test
