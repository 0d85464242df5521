#pragma once
// GET /v1/openapi.json: the OpenAPI description of this API, embedded at
// build time from api/openapi.json so the server describes exactly itself.
#include <string_view>

#include "http/router.h"

namespace ravenly {

extern const std::string_view kOpenApiDocument;

void registerOpenApi(http::Router& router);

}  // namespace ravenly
