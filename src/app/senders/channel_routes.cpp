/*
 * Lets a signed-in user read their own phone notification settings, and anyone but a viewer
 * replace them. The user and workspace come from the caller, not from the request. Both routes
 * answer through the same view, which joins the stored contact with channel availability worked
 * out for each response.
 */
#include "app/senders/channel_routes.h"

#include <boost/describe.hpp>
#include <optional>
#include <string>

#include "db/transaction.h"

namespace ravenly {
namespace {

constexpr const char* kMsgPhoneFormat =
    "Укажите телефон в международном формате, например +79991234567";
constexpr const char* kMsgDelayRange = "Задержка: от 0 до 3600 секунд";
constexpr std::int64_t kDefaultDelaySeconds = 60;
constexpr std::int64_t kMaxDelaySeconds = 3600;

// The computed keys of the view (available, apns_available, approved) are
// not read from a request.
struct ChannelsRequest {
  std::string phone;
  bool sms = false;
  bool voice = false;
  // Optional so that an absent delay, which becomes 60 seconds, is told apart from an explicit 0,
  // which is allowed.
  std::optional<std::int64_t> delay_seconds;
};
// A field added to the struct must be listed here as well, or Boost.Describe does not expose it.
BOOST_DESCRIBE_STRUCT(ChannelsRequest, (), (phone, sms, voice, delay_seconds))

}  // namespace

void ChannelRoutes::registerRoutes(ApiRoutes& routes) {
  routes.add("GET /v1/channels", Access::SignedIn,
             [this](http::Request& req, http::Response& res, const Caller& caller) {
               db::Autocommit db(pool_, req.ctx);
               // A user who has saved nothing yet gets the default contact, not an error.
               auto stored = PhoneStore::contact(db, caller.workspaceId, caller.userId);
               respondJSON(res, 200, view(stored.value_or(PhoneContact{})));
             });
  routes.add("POST /v1/channels", Access::NotViewer,
             [this](http::Request& req, http::Response& res, const Caller& caller) {
               saveChannels(req, res, caller);
             });
}

void ChannelRoutes::saveChannels(http::Request& req, http::Response& res, const Caller& caller) {
  ChannelsRequest in;
  decode(req, in);
  // An empty number is accepted while both SMS and voice are off, which lets a user clear it; an
  // empty number with either one on is a 400.
  if ((!in.phone.empty() && !validPhoneNumber(in.phone)) ||
      ((in.sms || in.voice) && in.phone.empty())) {
    throw ApiError(400, kMsgPhoneFormat);
  }
  std::int64_t delay = in.delay_seconds.value_or(kDefaultDelaySeconds);
  if (delay < 0 || delay > kMaxDelaySeconds) throw ApiError(400, kMsgDelayRange);

  db::Autocommit db(pool_, req.ctx);
  PhoneContact stored = PhoneStore::saveContact(db, caller.workspaceId,
                                                PhoneContact{.userId = caller.userId,
                                                             .phone = in.phone,
                                                             .sms = in.sms,
                                                             .voice = in.voice,
                                                             .delaySeconds = delay});
  // Comes after the save, so a save that throws leaves no audit entry.
  audit_.recordCommitted(req.ctx, caller, "notification.preferences", caller.userId);
  respondJSON(res, 200, view(stored));
}

json::value ChannelRoutes::view(const PhoneContact& contact) const {
  return json::object{{"phone", contact.phone},
                      {"sms", contact.sms},
                      {"voice", contact.voice},
                      {"delay_seconds", contact.delaySeconds},
                      {"available", phone_.available()},
                      {"apns_available", apnsAvailable_},
                      {"approved", phone_.approved(contact.phone)}};
}

}  // namespace ravenly
