/*
 * Sends blocking HTTP/1.1 requests through Boost.Beast and copies each parsed answer into a plain
 * HttpResponse. request() keeps its stream and read buffer in Impl between calls, connects when
 * there is no stream, and drops the stream after an error or an answer that ends keep-alive. raw()
 * uses none of that state and opens a connection of its own.
 */
#include "support/http_client.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>

#include "core/text.h"

namespace ravenly::test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

// Keeps the Asio and Beast types out of the header. ioc is declared first so that it is destroyed
// last, after the stream that uses it.
struct HttpClient::Impl {
  net::io_context ioc;
  std::optional<beast::tcp_stream> stream;
  beast::flat_buffer buffer;
};

std::string HttpResponse::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (equalFoldASCII(k, name)) return v;
  }
  return "";
}

boost::json::value HttpResponse::json() const { return boost::json::parse(body); }

// Gives "" when the body is not JSON, is not an object, or has no string under "error", so callers
// need no try block.
std::string HttpResponse::error() const {
  try {
    auto v = json();
    if (auto* o = v.if_object()) {
      if (auto* e = o->if_contains("error"); e && e->is_string())
        return std::string(e->get_string());
    }
  } catch (...) {
  }
  return "";
}

HttpClient::HttpClient(unsigned short port, std::string host)
    : impl_(std::make_unique<Impl>()), port_(port), host_(std::move(host)) {}

// Defined here because unique_ptr can only delete Impl where the type is complete.
HttpClient::~HttpClient() = default;

HttpResponse HttpClient::request(const std::string& method, const std::string& target,
                                 const std::string& body,
                                 const std::map<std::string, std::string>& headers) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!impl_->stream) {
      impl_->stream.emplace(impl_->ioc);
      if (!source_.empty()) {
        // bind needs an open socket, and it must come before connect for the source address to
        // take effect. Port 0 lets the kernel pick the local port.
        impl_->stream->socket().open(tcp::v4());
        impl_->stream->socket().bind(tcp::endpoint(net::ip::make_address(source_), 0));
      }
      impl_->stream->connect(tcp::endpoint(net::ip::make_address(host_), port_));
      // Bytes left from the previous connection would otherwise be parsed as the start of the new
      // answer.
      impl_->buffer.clear();
    }
    bhttp::request<bhttp::string_body> req;
    req.method_string(method);
    req.target(target);
    req.version(11);
    req.set(bhttp::field::host, host_ + ":" + std::to_string(port_));
    if (!bearer_.empty()) req.set(bhttp::field::authorization, "Bearer " + bearer_);
    // Set after the defaults, so a caller's Host or Authorization replaces them.
    for (const auto& [k, v] : headers) req.set(k, v);
    req.body() = body;
    // An empty POST still goes out with Content-Length: 0.
    if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
      req.prepare_payload();
    }
    beast::error_code ec;
    impl_->stream->expires_after(std::chrono::seconds(60));
    bhttp::write(*impl_->stream, req, ec);
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(64 << 20);
    // A HEAD answer may declare a length yet carry no body; without skip the read would wait for
    // bytes that never come.
    if (method == "HEAD") parser.skip(true);
    if (!ec) bhttp::read(*impl_->stream, impl_->buffer, parser, ec);
    if (ec) {
      impl_->stream.reset();
      // A kept-alive connection the server closed meanwhile: try once more.
      if (attempt == 0 && (ec == bhttp::error::end_of_stream || ec == net::error::eof ||
                           ec == net::error::connection_reset || ec == net::error::broken_pipe)) {
        continue;
      }
      throw beast::system_error(ec);
    }
    auto res = parser.release();
    HttpResponse out;
    out.status = static_cast<int>(res.result_int());
    for (const auto& f : res) out.headers.emplace_back(f.name_string(), f.value());
    out.body = std::move(res.body());
    if (!res.keep_alive()) impl_->stream.reset();
    return out;
  }
  // The second pass either returns or throws, so the loop cannot run out.
  throw std::runtime_error("unreachable");
}

std::string HttpClient::raw(const std::string& bytes, int timeoutMs) {
  net::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.connect(tcp::endpoint(net::ip::make_address(host_), port_));
  stream.expires_after(std::chrono::milliseconds(timeoutMs));
  net::write(stream, net::buffer(bytes));
  std::string out;
  char buf[4096];
  for (;;) {
    beast::error_code ec;
    std::size_t n = stream.read_some(net::buffer(buf), ec);
    // Appended before the error check; the server's close also arrives as an error and ends the
    // loop.
    out.append(buf, n);
    if (ec) break;
  }
  return out;
}

}  // namespace ravenly::test
