#include "app/api/openapi_route.h"

#include <string>

#include "core/ids.h"

namespace ravenly {

void registerOpenApi(http::Router& router) {
  // The document changes only with the binary, so clients may keep it and
  // revalidate cheaply with its digest.
  static const std::string etag = "\"" + hash(kOpenApiDocument).substr(0, 32) + "\"";
  router.add("GET /v1/openapi.json",
             [](http::Request& req, http::Response& res) {
               res.headers.set("Cache-Control", "public, max-age=3600");
               res.headers.set("ETag", etag);
               if (req.header("If-None-Match") == etag) {
                 res.write(304, "application/json; charset=utf-8", {});
                 return;
               }
               res.write(200, "application/json; charset=utf-8", std::string(kOpenApiDocument));
             },
             {.run = http::Execution::Inline});
}

}  // namespace ravenly
