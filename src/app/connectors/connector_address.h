#pragma once
// Where a connector may connect, and the Alertmanager client built on that.
//
// In hosted mode the Alertmanager URLs come from the tenants, so a URL must
// never reach into the installation's own network: every call resolves the
// host itself, refuses the call when any address is not globally reachable
// (below), and then connects to exactly the address it checked (the HTTP
// client pins it), so a name that resolves differently the second time
// cannot slip through. The resolver is a seam for tests.
#include <sys/socket.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "http/client.h"

namespace ravenly {

// Resolves a host name (or an IP literal) to numeric addresses, in the
// order to try them. Throws http::TransportError when the lookup fails.
using ConnectorResolver =
    std::function<std::vector<std::string>(const Context& ctx, const std::string& host)>;

inline constexpr const char* kErrUnsafeConnectorAddress =
    "private and local connector addresses are not allowed in Cloud";
inline constexpr const char* kErrNoConnectorAddress = "connector host has no addresses";

// A call the hosted-mode guard refused before any connection was tried. Its
// text is one of the two above: it tells the tenant what is wrong with the
// address and nothing about the network behind it.
struct ConnectorAddressRefused : http::TransportError {
  using http::TransportError::TransportError;
};

// True for an address a hosted connector must not reach: every block the
// IANA special-purpose address registries (IPv4 and IPv6) mark as not
// globally reachable, or "N/A" (loopback, private, shared address space
// such as 100.64/10, link-local, documentation, benchmarking, reserved,
// 6to4, Teredo ...), and all multicast. The most specific block decides, so
// the few globally reachable assignments inside such a block stay allowed.
// An IPv6 address that carries an IPv4 address (IPv4-mapped, NAT64
// 64:ff9b::/96, IPv4-compatible) is judged as that IPv4 address. Text that
// is no numeric address is refused too.
bool unsafeConnectorIP(std::string_view address);
bool unsafeConnectorAddress(const sockaddr* address, socklen_t length);

// The system's resolver (getaddrinfo), bounded by the call's context and by
// 5 seconds.
std::vector<std::string> resolveConnectorHost(const Context& ctx, const std::string& host);

// The hosted-mode dial guard as the HTTP client's address picker: resolve,
// refuse when any address is unsafe (kErrUnsafeConnectorAddress) or there
// is none (kErrNoConnectorAddress), else the first address.
http::AddressPicker connectorAddressPicker(ConnectorResolver resolver);

// The one client for every connector: 10 s per call, 8 s for the answer's
// headers, connections (TCP and TLS) within 5 s each, idle connections
// closed after 30 s and at most 4 kept per host, proxies of the environment
// ignored, redirects never followed. In hosted mode every connection goes
// through the dial guard above (with `resolver`).
http::ClientOptions alertmanagerClientOptions(bool hosted,
                                              ConnectorResolver resolver = resolveConnectorHost);

}  // namespace ravenly
