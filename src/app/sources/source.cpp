#include "app/sources/source.h"

namespace ravenly {

std::string intakeURL(std::string_view publicBase, std::string_view kind, std::string_view token) {
  // Without its trailing "/" the base cannot produce "//v1/...", a path the
  // router answers with a redirect that senders turn into a GET.
  std::string url(publicBase);
  url += "/v1/integrations/";
  url += kind;
  url += '/';
  url += token;
  return url;
}

}  // namespace ravenly
