#pragma once
// The e-mail check shared by accounts and invitations.
#include <string_view>

namespace ravenly {

// True when `text` is exactly one bare address of the RFC 5322 grammar
// (addr-spec: a dot-atom or quoted-string local part, "@", a dot-atom or
// domain-literal domain) and shorter than 255 bytes. Display names, angle
// brackets, comments, folding white space and obsolete forms are refused, as
// is anything outside printable ASCII: the text must be the address itself,
// byte for byte. Callers trim and lower-case first.
bool validInviteEmail(std::string_view text);

}  // namespace ravenly
