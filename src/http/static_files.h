#pragma once
#include <sys/stat.h>

#include <ctime>
#include <mutex>
#include <string>
#include <unordered_map>

#include "http/message.h"

namespace ravenly::http {

// Serves GET and HEAD requests from a directory: the cleaned request path
// joined to the root, or root/index.html when no such file exists (a
// single-page app's own routes). Content type by extension, Last-Modified
// with conditional requests, single byte ranges; ".../index.html" redirects
// to its directory. Small files are kept in memory and re-read when their
// modification time or size changes.
class StaticFiles {
 public:
  explicit StaticFiles(std::string root);
  void serve(const Request& req, Response& res);

 private:
  bool load(const std::string& path, const struct stat& st, std::string* content);

  struct Entry {
    std::string content;
    std::time_t modified;
    std::size_t size;
  };
  std::string root_;
  std::mutex mutex_;  // guards cache_
  std::unordered_map<std::string, Entry> cache_;
};

}  // namespace ravenly::http
