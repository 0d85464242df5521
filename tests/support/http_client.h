#pragma once
// A small blocking HTTP/1.1 client for tests, one keep-alive connection.
#include <boost/json/value.hpp>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace ravenly::test {

struct HttpResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::string header(const std::string& name) const;  // first value, any case
  boost::json::value json() const;                    // parses body; throws on bad JSON
  std::string error() const;                          // the "error" member of a JSON body
};

class HttpClient {
 public:
  explicit HttpClient(unsigned short port, std::string host = "127.0.0.1");
  ~HttpClient();

  HttpResponse request(const std::string& method, const std::string& target,
                       const std::string& body = {},
                       const std::map<std::string, std::string>& headers = {});
  HttpResponse get(const std::string& target,
                   const std::map<std::string, std::string>& headers = {}) {
    return request("GET", target, {}, headers);
  }
  HttpResponse post(const std::string& target, const std::string& body,
                    const std::map<std::string, std::string>& headers = {}) {
    return request("POST", target, body, headers);
  }

  // Sends raw bytes on a new connection and returns everything the server
  // answers until it closes (or `timeoutMs` passes).
  std::string raw(const std::string& bytes, int timeoutMs = 3000);

  void setBearer(std::string token) { bearer_ = std::move(token); }
  // Connects from this local address (say "127.0.0.7", any of 127.0.0.0/8
  // works on loopback), so one test can act as several clients.
  void setSourceAddress(std::string address) { source_ = std::move(address); }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  unsigned short port_;
  std::string host_;
  std::string bearer_;
  std::string source_;
};

}  // namespace ravenly::test
