#pragma once
// The cached view of this site's peering state, read by the status answer,
// the worker's leadership test and every peering endpoint.
#include <boost/json/value.hpp>

#include "core/context.h"

namespace ravenly {

class App;

struct peerView {
  bool enabled = false;
};

// The public peering summary of the status answer: {"enabled": false} while
// peering is off.
boost::json::value publicPeering(App& app, const Context& ctx);

}  // namespace ravenly
