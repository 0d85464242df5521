#pragma once
// Links that become buttons on responders' screens and phones.
#include <string_view>

namespace ravenly {

// An https link with a host and without user information in it. The text is
// read leniently, as a browser reads an address typed into it: spaces,
// non-ASCII letters and the characters URLs should have escaped ("{}", "|")
// do not make a link unsafe. The caller keeps the text exactly as received;
// this only decides whether it is kept.
bool isSafeLink(std::string_view link);

}  // namespace ravenly
