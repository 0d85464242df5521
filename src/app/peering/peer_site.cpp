/*
 * Brings a site's description to the one form that is stored, or throws. validSite drives the work
 * on a PeerSiteInput in place: it settles the id first, since an empty name falls back to it, and
 * reports a URL refusal as a 400.
 */
#include "app/peering/peer_site.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "app/api/errors.h"
#include "core/text.h"

namespace ravenly {

std::string canonicalPeerURL(std::string_view raw, bool allowHTTP) {
  auto parsed = boost::urls::parse_uri(trimSpace(raw));
  if (!parsed) throw PeerURLError();
  const boost::urls::url_view& url = *parsed;
  if (!url.has_authority() || url.encoded_host().empty()) throw PeerURLError();
  if (url.has_userinfo() || url.has_query() || url.has_fragment()) throw PeerURLError();
  std::string_view path = url.encoded_path();
  // A lone "/" passes but is left out of the result, so an address typed with or without it gives
  // one string.
  if (!path.empty() && path != "/") throw PeerURLError();
  std::string scheme = toLowerASCII(url.scheme());
  if (scheme != "https" && !(allowHTTP && scheme == "http")) throw PeerURLError();
  return scheme + "://" + toLowerASCII(url.encoded_host_and_port());
}

bool validSiteID(std::string_view id) {
  if (id.empty() || id.size() > 32 || id.front() == '-') return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

void validSite(PeerSiteInput& input, const Config& config) {
  input.site_id = toLowerASCII(trimSpace(input.site_id));
  input.name = clean(input.name, 80);
  if (!validSiteID(input.site_id)) throw ApiError(400, kMsgPeerSiteID);
  if (input.name.empty()) input.name = input.site_id;
  // The default goes through the same check, so a public URL that has a path is refused too.
  if (input.url.empty()) input.url = config.publicURL;
  try {
    input.url = canonicalPeerURL(input.url, config.peerAllowHTTP);
  } catch (const PeerURLError& e) {
    throw ApiError(400, e.what());
  }
  if (input.priority < 0 || input.priority > 1000) throw ApiError(400, kMsgPeerPriority);
}

}  // namespace ravenly
