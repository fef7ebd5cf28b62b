#pragma once
// members: the joined and invited members of a room, most powerful first, then by name.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/lib/commands.hpp"

namespace velto {

struct MemberEntry {
  std::string user_id;
  std::string name;
  std::optional<std::string> avatar;  // media key
  std::int64_t power = 0;             // 1000 for unlimited
  const char* role = "member";        // "admin", "moderator" or "member"
  std::string membership;             // "join" or "invite"
  bool ignored = false;
};

// "admin" from 100 (and unlimited, shown as 1000), "moderator" from 50, else "member".
const char* member_role(std::int64_t power, bool unlimited);
// Higher power first, then the names lower-cased by the full Unicode mapping, byte by byte.
bool compare_members(const MemberEntry& a, const MemberEntry& b);
// Sorted stably with compare_members, then written as the page's JSON array.
std::string members_json(std::vector<MemberEntry> entries);

boost::asio::awaitable<std::string> cmd_members(std::shared_ptr<Engine> engine, CommandCall call);

}  // namespace velto
