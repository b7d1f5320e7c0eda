#pragma once
// The commands on single sessions and on the sessions as a whole.
#include <optional>
#include <string>

#include "config/config.hpp"
#include "tool_nats.hpp"

namespace vellgard::tool {

struct ListFilter {
    std::optional<std::string> user;  // only sessions naming this user
    std::optional<Auth> live;         // only sessions the service would accept under these time-outs
};

void create_session(ToolNats& nats, const std::string& user);
void show_session(ToolNats& nats, const std::string& id, bool json);
void list_sessions(ToolNats& nats, const ListFilter& filter, bool json);
void invalidate_command(ToolNats& nats, const std::string& id);
void delete_command(ToolNats& nats, const std::string& id);
void put_session(ToolNats& nats, const std::string& id, const std::string& value);

// Deletes every session the service would refuse; counts by reason.
void prune_sessions(ToolNats& nats, const Auth& auth, bool dry_run);

// Invalidates every valid session naming `user`, pass after pass until one finds none.
void revoke_user(ToolNats& nats, const std::string& user);

// A session id must pass the key rule before it is sent anywhere.
void require_key(const std::string& id);

}  // namespace vellgard::tool
