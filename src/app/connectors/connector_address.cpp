#include "app/connectors/connector_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace ravenly {
namespace {

using namespace std::chrono_literals;

constexpr auto kLookupLimit = 5s;

bool unsafeIPv4(const unsigned char* a) {
  auto in = [a](unsigned char b0, unsigned char b1, int bits) {
    std::uint32_t value = std::uint32_t(a[0]) << 24 | std::uint32_t(a[1]) << 16 |
                          std::uint32_t(a[2]) << 8 | std::uint32_t(a[3]);
    std::uint32_t net = std::uint32_t(b0) << 24 | std::uint32_t(b1) << 16;
    std::uint32_t mask = ~std::uint32_t(0) << (32 - bits);
    return (value & mask) == net;
  };
  bool unspecified = a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0;
  return unspecified || in(127, 0, 8) || in(10, 0, 8) || in(172, 16, 12) || in(192, 168, 16) ||
         in(169, 254, 16) || in(224, 0, 4);
}

bool unsafeIPv6(const in6_addr& a) {
  if (IN6_IS_ADDR_V4MAPPED(&a)) return unsafeIPv4(a.s6_addr + 12);
  return IN6_IS_ADDR_UNSPECIFIED(&a) || IN6_IS_ADDR_LOOPBACK(&a) ||
         (a.s6_addr[0] & 0xFE) == 0xFC ||                            // fc00::/7
         (a.s6_addr[0] == 0xFE && (a.s6_addr[1] & 0xC0) == 0x80) ||  // fe80::/10
         a.s6_addr[0] == 0xFF;                                       // ff00::/8
}

std::string numeric(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = {0};
  if (address->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
  } else if (address->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text,
              sizeof text);
  }
  return text;
}

// One lookup, shared with the thread that runs it: a lookup that outlives
// its caller's patience finishes on its own and is then dropped.
struct Lookup {
  std::mutex mutex;  // guards done, addresses, error
  std::condition_variable finished;
  bool done = false;
  std::vector<std::string> addresses;
  std::string error;
};

}  // namespace

bool unsafeConnectorIP(std::string_view address) {
  std::string text(address);
  unsigned char v4[4];
  in6_addr v6;
  if (inet_pton(AF_INET, text.c_str(), v4) == 1) return unsafeIPv4(v4);
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) return unsafeIPv6(v6);
  return true;
}

bool unsafeConnectorAddress(const sockaddr* address, socklen_t length) {
  if (!address) return true;
  if (address->sa_family == AF_INET && length >= socklen_t(sizeof(sockaddr_in))) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    return unsafeIPv4(reinterpret_cast<const unsigned char*>(&v4->sin_addr.s_addr));
  }
  if (address->sa_family == AF_INET6 && length >= socklen_t(sizeof(sockaddr_in6))) {
    return unsafeIPv6(reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
  }
  return true;
}

std::vector<std::string> resolveConnectorHost(const Context& ctx, const std::string& host) {
  if (ctx.done()) throw http::TransportError(ctx.reason());
  auto lookup = std::make_shared<Lookup>();
  // getaddrinfo cannot be interrupted; it runs on a thread of its own so
  // that the call can give up at its deadline.
  std::thread([lookup, host] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    std::vector<std::string> addresses;
    for (addrinfo* it = found; rc == 0 && it; it = it->ai_next) {
      std::string text = numeric(it->ai_addr);
      if (!text.empty() && std::find(addresses.begin(), addresses.end(), text) == addresses.end()) {
        addresses.push_back(std::move(text));
      }
    }
    if (found) freeaddrinfo(found);
    std::lock_guard lock(lookup->mutex);
    lookup->done = true;
    lookup->addresses = std::move(addresses);
    if (rc != 0) lookup->error = "lookup " + host + ": " + gai_strerror(rc);
    lookup->finished.notify_all();
  }).detach();

  auto deadline = Context::Clock::now() + kLookupLimit;
  if (auto own = ctx.deadline()) deadline = std::min(deadline, *own);
  // Registered before the lock is taken: a context that is already
  // cancelled runs the hook at once.
  auto wake = ctx.onCancel([lookup] {
    std::lock_guard inner(lookup->mutex);
    lookup->finished.notify_all();
  });
  std::unique_lock lock(lookup->mutex);
  lookup->finished.wait_until(lock, deadline, [&] { return lookup->done || ctx.cancelled(); });
  if (!lookup->done) {
    throw http::TransportError(ctx.cancelled() ? "context canceled"
                                               : "lookup " + host + ": i/o timeout");
  }
  if (!lookup->error.empty()) throw http::TransportError(lookup->error);
  return lookup->addresses;
}

http::AddressPicker connectorAddressPicker(ConnectorResolver resolver) {
  return [resolver = std::move(resolver)](const Context& ctx, const std::string& host, int) {
    std::vector<std::string> addresses = resolver(ctx, host);
    for (const auto& address : addresses) {
      if (unsafeConnectorIP(address)) throw http::TransportError(kErrUnsafeConnectorAddress);
    }
    if (addresses.empty()) throw http::TransportError(kErrNoConnectorAddress);
    return addresses.front();
  };
}

http::ClientOptions alertmanagerClientOptions(bool hosted, ConnectorResolver resolver) {
  http::ClientOptions options;
  options.timeout = 10s;
  // TCP connect and TLS handshake, 5 s each.
  options.connectTimeout = 10s;
  options.responseHeaderTimeout = 8s;
  options.followRedirects = false;
  options.environmentProxy = false;
  options.maxIdlePerHost = 4;
  options.idleTimeout = 30s;
  // The answer is read up to 2 MiB; the rest of a longer one is never taken.
  options.maxBodyBytes = 2 * 1024 * 1024;
  if (hosted) {
    options.pickAddress = connectorAddressPicker(std::move(resolver));
    // The picker checked the address; the guard checks that it is the one
    // the connection is really made to.
    options.dialGuard = [](const sockaddr* address, socklen_t length) {
      return !unsafeConnectorAddress(address, length);
    };
  }
  return options;
}

}  // namespace ravenly
