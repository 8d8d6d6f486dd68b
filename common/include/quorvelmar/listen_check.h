#pragma once
// Whether a listening address can be taken now: the start of a program and its `--check` both ask
// before they open an endpoint, so that a port in use is refused with one clear line.

#include <string>

namespace qv {

// Binds `listen` ("HOST:PORT", the host a name, an IPv4 address or a bracketed IPv6 one) with
// SO_REUSEADDR, as the endpoint itself does, and releases it at once. Throws std::runtime_error
// "cannot {purpose} on {listen}: {reason}" ("Address already in use", "Cannot assign requested
// address", the resolver's text), e.g. "cannot serve metrics on 127.0.0.1:9720: ...".
void check_listen_bindable(const std::string& listen, const std::string& purpose = "listen");

}  // namespace qv
