#pragma once
// The rules for a site's id, name, URL and priority, shared by enabling
// peering, joining a cluster and editing a member.
#include <boost/describe.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/config.h"

namespace ravenly {

inline constexpr const char* kMsgPeerURL =
    "Укажите HTTPS-адрес площадки без пути, параметров и учётных данных";
inline constexpr const char* kMsgPeerSiteID =
    "ID площадки: латиница в нижнем регистре, цифры и дефис, до 32 символов";
inline constexpr const char* kMsgPeerPriority =
    "Приоритет: от 0 до 1000, меньше — предпочтительнее";

// What an administrator or a joining site submits about a site.
struct PeerSiteInput {
  std::string site_id;
  std::string name;
  std::string url;
  int priority = 0;
};
BOOST_DESCRIBE_STRUCT(PeerSiteInput, (), (site_id, name, url, priority))

struct PeerURLError : std::runtime_error {
  PeerURLError() : std::runtime_error(kMsgPeerURL) {}
};

// A site URL in its one stored form: lower-case scheme and host (with its
// port), nothing after. Only https, or http as well when `allowHTTP`; no
// path beyond "/", no query, fragment or user information. Throws
// PeerURLError otherwise.
std::string canonicalPeerURL(std::string_view raw, bool allowHTTP);

// Checks and normalises a site description in place: the id trimmed and
// lower-cased, the name cleaned (the id when empty), the URL canonical (this
// installation's public URL when empty), the priority within 0 to 1000.
// Throws ApiError 400 with the message of the first rule broken.
void validSite(PeerSiteInput& input, const Config& config);

// Whether `id` is a well-formed site id (already trimmed and lower-cased).
bool validSiteID(std::string_view id);

}  // namespace ravenly
