#include "app/peering/view.h"

#include "app/app.h"

namespace ravenly {

boost::json::value publicPeering(App& app, const Context& ctx) {
  auto rows = app.DB->exec(ctx, "SELECT site_id, state FROM peer_self");
  boost::json::object out;
  out["enabled"] = !rows.empty();
  return out;
}

}  // namespace ravenly
