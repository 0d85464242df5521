#pragma once
#include <string>

#include "http/message.h"

namespace ravenly::http {

// Serves a GET or HEAD request from `root`: the cleaned request path joined to
// the root, or root/index.html when no such file exists (a single-page app's
// own routes). Content type by extension, Last-Modified with conditional
// requests, single byte ranges; ".../index.html" redirects to its directory.
void serveStatic(const std::string& root, const Request& req, Response& res);

}  // namespace ravenly::http
