#include "app/connectors/connector_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

namespace ravenly {
namespace {

using namespace std::chrono_literals;

constexpr auto kLookupLimit = 5s;

// A block of the IANA IPv4 and IPv6 Special-Purpose Address Registries with
// its "Globally Reachable" entry; "N/A" counts as not reachable. Multicast,
// which the registries leave to others, is added as unreachable.
struct SpecialBlock {
  const char* cidr;
  bool reachable;
};

constexpr SpecialBlock kSpecialIPv4[] = {
    {"0.0.0.0/8", false},        // "this network"
    {"10.0.0.0/8", false},       // private
    {"100.64.0.0/10", false},    // shared address space (carrier-grade NAT, cloud metadata)
    {"127.0.0.0/8", false},      // loopback
    {"169.254.0.0/16", false},   // link-local
    {"172.16.0.0/12", false},    // private
    {"192.0.0.0/24", false},     // IETF protocol assignments
    {"192.0.0.9/32", true},      // PCP anycast
    {"192.0.0.10/32", true},     // TURN anycast
    {"192.0.2.0/24", false},     // documentation (TEST-NET-1)
    {"192.31.196.0/24", true},   // AS112-v4
    {"192.52.193.0/24", true},   // AMT
    {"192.88.99.0/24", false},   // deprecated 6to4 relay anycast (N/A)
    {"192.168.0.0/16", false},   // private
    {"192.175.48.0/24", true},   // AS112 direct delegation
    {"198.18.0.0/15", false},    // benchmarking
    {"198.51.100.0/24", false},  // documentation (TEST-NET-2)
    {"203.0.113.0/24", false},   // documentation (TEST-NET-3)
    {"224.0.0.0/4", false},      // multicast
    {"240.0.0.0/4", false},      // reserved, limited broadcast
};

constexpr SpecialBlock kSpecialIPv6[] = {
    {"::/128", false},            // unspecified
    {"::1/128", false},           // loopback
    {"100::/64", false},          // discard-only
    {"100:0:0:1::/64", false},    // dummy prefix
    {"2001::/23", false},         // IETF protocol assignments
    {"2001::/32", false},         // Teredo (N/A)
    {"2001:1::1/128", true},      // PCP anycast
    {"2001:1::2/128", true},      // TURN anycast
    {"2001:1::3/128", true},      // DNS-SD service registration anycast
    {"2001:2::/48", false},       // benchmarking
    {"2001:3::/32", true},        // AMT
    {"2001:4:112::/48", true},    // AS112-v6
    {"2001:10::/28", false},      // deprecated ORCHID (N/A)
    {"2001:20::/28", true},       // ORCHIDv2
    {"2001:30::/28", true},       // drone remote ID entity tags
    {"2001:db8::/32", false},     // documentation
    {"2002::/16", false},         // 6to4 (N/A)
    {"2620:4f:8000::/48", true},  // AS112 direct delegation
    {"3fff::/20", false},         // documentation
    {"5f00::/16", false},         // segment routing SIDs
    {"64:ff9b:1::/48", false},    // local-use IPv4/IPv6 translation
    {"fc00::/7", false},          // unique local
    {"fe80::/10", false},         // link-local
    {"ff00::/8", false},          // multicast
};

struct Prefix {
  std::array<unsigned char, 16> bytes{};
  int bits = 0;
  bool reachable = true;
};

template <std::size_t N>
std::vector<Prefix> parseBlocks(const SpecialBlock (&blocks)[N], int family) {
  std::vector<Prefix> out;
  for (const SpecialBlock& block : blocks) {
    std::string_view cidr = block.cidr;
    std::size_t slash = cidr.find('/');
    std::string address(cidr.substr(0, slash));
    Prefix prefix{.bits = std::atoi(std::string(cidr.substr(slash + 1)).c_str()),
                  .reachable = block.reachable};
    if (inet_pton(family, address.c_str(), prefix.bytes.data()) != 1) {
      throw std::logic_error("bad special-purpose block " + std::string(cidr));
    }
    out.push_back(prefix);
  }
  return out;
}

bool inPrefix(const unsigned char* address, const Prefix& prefix) {
  int whole = prefix.bits / 8;
  if (std::memcmp(address, prefix.bytes.data(), whole) != 0) return false;
  int rest = prefix.bits % 8;
  if (rest == 0) return true;
  unsigned char mask = static_cast<unsigned char>(0xFF << (8 - rest));
  return (address[whole] & mask) == (prefix.bytes[whole] & mask);
}

// The most specific block that holds the address decides; an address in
// none of them is globally reachable.
bool reachable(const unsigned char* address, const std::vector<Prefix>& blocks) {
  const Prefix* best = nullptr;
  for (const Prefix& block : blocks) {
    if (inPrefix(address, block) && (!best || block.bits > best->bits)) best = &block;
  }
  return !best || best->reachable;
}

bool unsafeIPv4(const unsigned char* a) {
  static const std::vector<Prefix> blocks = parseBlocks(kSpecialIPv4, AF_INET);
  return !reachable(a, blocks);
}

// Forms that carry an IPv4 address in their last 32 bits and reach it:
// IPv4-mapped (::ffff:0:0/96), the NAT64 well-known prefix (64:ff9b::/96)
// and the deprecated IPv4-compatible form (::/96). 6to4 needs no look
// inside: the whole block is not reachable.
bool embedsIPv4(const in6_addr& a) {
  static const std::vector<Prefix> forms = [] {
    constexpr SpecialBlock kForms[] = {
        {"::ffff:0:0/96", false}, {"64:ff9b::/96", false}, {"::/96", false}};
    return parseBlocks(kForms, AF_INET6);
  }();
  for (const Prefix& form : forms) {
    if (inPrefix(a.s6_addr, form)) return true;
  }
  return false;
}

bool unsafeIPv6(const in6_addr& a) {
  static const std::vector<Prefix> blocks = parseBlocks(kSpecialIPv6, AF_INET6);
  if (embedsIPv4(a)) return unsafeIPv4(a.s6_addr + 12);
  return !reachable(a.s6_addr, blocks);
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
      if (unsafeConnectorIP(address)) throw ConnectorAddressRefused(kErrUnsafeConnectorAddress);
    }
    if (addresses.empty()) throw ConnectorAddressRefused(kErrNoConnectorAddress);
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
