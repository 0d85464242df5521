/*
 * Answers requests with files from one directory, falling back to its index.html for paths that
 * name no file. serve() resolves the path, gets the bytes through load(), sets the headers, then
 * applies date conditions before byte ranges, since a 304 or 412 makes the range irrelevant.
 * load() keeps smaller files in a cache guarded by mutex_ and compares each entry with the file's
 * current modification time and size.
 */
#include "http/static_files.h"

#include <sys/stat.h>

#include <charconv>
#include <ctime>
#include <fstream>
#include <sstream>

#include "core/text.h"
#include "http/router.h"

namespace ravenly::http {
namespace {

// An empty result means the extension is unknown and the content has to decide. The returned views
// point at string literals, so they stay valid.
std::string_view contentTypeFor(std::string_view path) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".wasm", "application/wasm"},
      {".webmanifest", "application/manifest+json"},
  };
  auto dot = path.rfind('.');
  auto slash = path.rfind('/');
  // The dot must lie in the last segment: "/v1.2/readme" has no extension, while "/a/APP.JS" is
  // lower-cased and found as ".js".
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string ext = toLowerASCII(path.substr(dot));
    for (auto& [e, type] : kTypes) {
      if (ext == e) return type;
    }
  }
  return "";
}

// Sniffs the few cases that matter when the extension says nothing.
std::string_view sniff(std::string_view content) {
  std::string_view head = content.substr(0, 512);
  std::string lower = toLowerASCII(trimSpace(head));
  if (lower.starts_with("<!doctype html") || lower.starts_with("<html")) {
    return "text/html; charset=utf-8";
  }
  // Control bytes mean binary, except 0x09 to 0x0d (tab to carriage return) and 0x1b (escape). The
  // loop variable is unsigned so that bytes from 0x80 up, as in UTF-8 text, do not turn negative
  // and count as control bytes. Empty content ends up as plain text.
  for (unsigned char c : head) {
    if (c < 0x09 || (c > 0x0d && c < 0x20 && c != 0x1b)) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

std::string httpTime(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

// Takes the fixed GMT form that httpTime() writes and gives nullopt for anything else, such as an
// entity tag.
std::optional<std::time_t> parseHTTPTime(std::string_view text) {
  std::tm tm{};
  std::string s(text);
  const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // strptime() returns where it stopped, so remaining characters mean the text was more than a
  // date.
  if (!end || *end) return std::nullopt;
  // timegm() reads the fields as UTC; mktime() would shift them by the server's time zone.
  return timegm(&tm);
}

bool readFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream buf;
  // An empty file sets failbit on buf because nothing was inserted. Only the open is checked, so
  // the file still counts as read.
  buf << in.rdbuf();
  *out = buf.str();
  return true;
}

// Files larger than this are read from disk on every request instead of
// being kept in memory.
constexpr std::size_t kMaxCachedFile = 1 << 20;

// An offset and a byte count, unlike the header's "a-b", where both ends are inclusive.
struct Range {
  std::size_t start, length;
};

// Parses a single "bytes=a-b" range; nullopt means "ignore the header",
// a range with length 0 and start == size means unsatisfiable.
std::optional<Range> parseRange(std::string_view header, std::size_t size, bool* unsatisfiable) {
  *unsatisfiable = false;
  if (!header.starts_with("bytes=")) return std::nullopt;
  std::string_view spec = trimSpace(header.substr(6));
  if (spec.find(',') != std::string_view::npos) return std::nullopt;  // several: whole file
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  // The whole text must be digits: a sign, trailing characters or a value too large for size_t
  // fails, and the header is then ignored.
  auto num = [](std::string_view s, std::size_t* v) {
    s = trimSpace(s);
    if (s.empty()) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *v);
    return ec == std::errc() && p == s.data() + s.size();
  };
  std::size_t a = 0, b = 0;
  std::string_view first = trimSpace(spec.substr(0, dash)), second = spec.substr(dash + 1);
  if (first.empty()) {  // suffix range: the last b bytes
    if (!num(second, &b)) return std::nullopt;
    if (b == 0) {
      *unsatisfiable = true;
      return std::nullopt;
    }
    // With size 1000, "bytes=-200" gives start 800 and length 200. "bytes=-5000" is cut to the
    // whole file, which also keeps size - b from wrapping around.
    if (b > size) b = size;
    return Range{size - b, b};
  }
  if (!num(first, &a)) return std::nullopt;
  // With size 1000 the last offset is 999, so "bytes=1000-" cannot be satisfied.
  if (a >= size) {
    *unsatisfiable = true;
    return std::nullopt;
  }
  if (trimSpace(second).empty()) return Range{a, size - a};
  if (!num(second, &b) || b < a) return std::nullopt;
  // With size 1000, "bytes=990-2000" ends at 999 and gives start 990, length 10. size - 1 cannot
  // wrap, since a < size holds here.
  if (b >= size) b = size - 1;
  return Range{a, b - a + 1};
}

}  // namespace

StaticFiles::StaticFiles(std::string root) : root_(std::move(root)) {}

// The lock covers the cache but not the disk read, so a slow read does not hold up other requests.
// Two threads may both miss and read the same file; the later one replaces the entry.
bool StaticFiles::load(const std::string& path, const struct stat& st, std::string* content) {
  {
    std::lock_guard lock(mutex_);
    auto it = cache_.find(path);
    if (it != cache_.end() && it->second.modified == st.st_mtime &&
        it->second.size == static_cast<std::size_t>(st.st_size)) {
      *content = it->second.content;
      return true;
    }
  }
  if (!readFile(path, content)) return false;
  if (content->size() <= kMaxCachedFile) {
    std::lock_guard lock(mutex_);
    // Stored with the time and size taken before the read, so a file replaced in between normally
    // fails the next comparison and is read again.
    cache_[path] = Entry{*content, st.st_mtime, static_cast<std::size_t>(st.st_size)};
  }
  return true;
}

void StaticFiles::serve(const Request& req, Response& res) {
  if (req.path.ends_with("/index.html")) {
    // Cutting only "index.html" from "/docs/index.html" leaves "/docs/"; the query is carried
    // over.
    std::string location = encodePath(
        cleanPath(req.path.substr(0, req.path.size() - std::string_view("index.html").size())));
    if (!req.rawQuery.empty()) location += "?" + req.rawQuery;
    redirect(res, location);
    return;
  }
  std::string cleaned = cleanPath(req.path);
  // cleanPath() returns a path that starts with "/" and has its ".." segments resolved, so it is
  // appended to root_ as it is.
  std::string path = root_ + cleaned;
  struct stat st {};
  // A directory is treated like a missing file: it gets the root index.html, not a listing.
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
    path = root_ + "/index.html";
    if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
      res.write(404, "text/plain; charset=utf-8", "404 page not found\n");
      return;
    }
  }
  std::string content;
  // stat() succeeded but the file could not be opened, for example for lack of read permission.
  if (!load(path, st, &content)) {
    res.write(403, "text/plain; charset=utf-8", "403 Forbidden\n");
    return;
  }
  std::time_t modified = st.st_mtime;
  res.headers.set("Last-Modified", httpTime(modified));
  // The console's file names do not change between releases: a browser must
  // check before reusing a copy, or it may mix old and new modules.
  res.headers.set("Cache-Control", "no-cache");
  res.headers.set("Accept-Ranges", "bytes");
  std::string_view type = contentTypeFor(path);
  res.headers.set("Content-Type", type.empty() ? sniff(content) : type);

  if (auto since = req.header("If-Unmodified-Since"); !since.empty()) {
    // A date that does not parse is ignored, here and for If-Modified-Since below.
    if (auto t = parseHTTPTime(since); t && modified > *t) {
      res.status = 412;
      res.body.clear();
      return;
    }
  }
  // If-None-Match takes precedence over the date. No entity tag is compared here, so its presence
  // rules out a 304.
  if (auto since = req.header("If-Modified-Since");
      !since.empty() && req.header("If-None-Match").empty()) {
    if (auto t = parseHTTPTime(since); t && modified <= *t) {
      res.headers.remove("Content-Type");
      res.status = 304;
      return;
    }
  }
  std::string_view rangeHeader = req.header("Range");
  if (auto ifRange = req.header("If-Range"); !ifRange.empty()) {
    auto t = parseHTTPTime(ifRange);
    // An entity tag in If-Range does not parse as a date and so also leads to the whole file.
    if (!t || modified > *t) rangeHeader = {};  // changed since: send it whole
  }
  if (!rangeHeader.empty()) {
    bool unsatisfiable = false;
    auto range = parseRange(rangeHeader, content.size(), &unsatisfiable);
    if (unsatisfiable) {
      res.headers.set("Content-Range", "bytes */" + std::to_string(content.size()));
      res.write(416, "text/plain; charset=utf-8", "invalid range: failed to overlap\n");
      return;
    }
    if (range) {
      // The end is inclusive: start 990 and length 10 of 1000 bytes give "bytes 990-999/1000".
      res.headers.set("Content-Range", "bytes " + std::to_string(range->start) + "-" +
                                           std::to_string(range->start + range->length - 1) + "/" +
                                           std::to_string(content.size()));
      res.status = 206;
      res.body = content.substr(range->start, range->length);
      return;
    }
  }
  res.status = 200;
  res.body = std::move(content);
}

}  // namespace ravenly::http
